/*
 * Turns command line words into typed values, reporting each bad word as an error result with a
 * one-line message. There are two walkers: one fills the shared Options from a mix of lone
 * switches and flags with values, the other hands strict flag and value pairs to a callback that
 * decides what they mean. The small parsers for numbers, assignments and headers serve the walkers
 * or the subcommands' callbacks. Parsed Options are then turned into the settings a session is
 * prepared with.
 */
#include "cli/options.hpp"

#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"
#include "workspace/secrets.hpp"

namespace kestov {
namespace {

// Monitors hammer the servers they watch; a faster cadence is refused.
constexpr std::uint64_t kShortestEvery = 10;

// The last character picks the unit and all before it must be one number: "5m" is 5 * 60 = 300
// seconds, while "1m30s" fails because "1m30" is not a number, and "30" fails for want of a unit.
Result<std::uint64_t> interval(std::string_view text) {
  const auto bad = [] { return fail(Error::message("use a time like 30s, 5m or 2h")); };
  if (text.empty()) return bad();
  std::uint64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    default: return bad();
  }
  const auto count = number(text.substr(0, text.size() - 1));
  if (!count) return bad();
  // A huge count saturates rather than failing: "forever" is a fair reading of it.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares by division because the product itself could wrap round to a small number. The switch
  // has set `unit` to 1, 60 or 3600, so it is not zero here.
  const std::uint64_t seconds = *count > kMax / unit ? kMax : *count * unit;
  // Checked in seconds, after the unit is applied: "9s" is refused, "10s" and "1m" pass.
  if (seconds < kShortestEvery) return fail(Error::message("run at most every 10 seconds"));
  return seconds;
}

// Splits at the first "=" and the first "," after it: "a.test=c.pem,k.pem" gives host "a.test",
// certificate "c.pem" and key "k.pem". A further comma stays in the key's path, and empty parts
// are accepted.
Result<network::ClientCert> client_cert(std::string_view text) {
  const auto equals = text.find('=');
  // Without an "=" the search is skipped, since npos + 1 wraps to 0 and would look for a comma
  // from the start.
  const auto comma = equals == std::string_view::npos ? equals : text.find(',', equals + 1);
  if (comma == std::string_view::npos) return fail(Error::message("use host=cert.pem,key.pem"));
  return network::ClientCert{std::string(text.substr(0, equals)),
                             std::string(text.substr(equals + 1, comma - equals - 1)),
                             std::string(text.substr(comma + 1))};
}

// Each assignment yields true, so one expression sets the switch and tells the caller that the
// word is used up.
bool is_switch(std::string_view word, Options& into) {
  if (word == "--bail") return into.bail = true;
  if (word == "--insecure") return into.insecure = true;
  if (word == "--allow-files") return into.allow_files = true;
  if (word == "--allow-commands") return into.allow_commands = true;
  return false;
}

// Applies one flag whose value the caller has already found. Values that need parsing are parsed
// before they are stored, so a refused one leaves `into` as it was.
Result<void> take(std::string_view flag, const std::string& value, Options& into) {
  if (flag == "-e") {
    auto pair = assignment(value);
    if (!pair) return fail(std::move(pair).error());
    into.overrides.push_back(std::move(*pair));
    return {};
  }
  if (flag == "--env") into.env = value;
  else if (flag == "--data") into.data = value;
  else if (flag == "--junit") into.junit = value;
  else if (flag == "--html") into.html = value;
  else if (flag == "--proxy") into.proxy = value;
  else if (flag == "--webhook") into.webhook = value;
  else if (flag == "--client-cert") {
    auto cert = client_cert(value);
    if (!cert) return fail(std::move(cert).error());
    into.client_certs.push_back(std::move(*cert));
  } else if (flag == "--users" || flag == "--seconds") {
    const auto count = number(value);
    if (!count) return fail(Error::message(fmt::format("{} needs a number", flag)));
    (flag == "--users" ? into.users : into.seconds) = *count;
  } else if (flag == "--every") {
    auto seconds = interval(value);
    if (!seconds) return fail(std::move(seconds).error());
    into.every = *seconds;
  } else {
    return fail(Error::message(fmt::format("unknown flag {}", flag)));
  }
  return {};
}

}  // namespace

std::optional<std::uint64_t> number(std::string_view text) {
  // `from_chars` accepts no plus sign, so one is dropped here: "+5" gives 5, while "++5", "-5" and
  // a lone "+" give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflow shows in `code`; trailing text shows only in `end`, as with "12x", which stops
  // after 12.
  if (code != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<void> flag_pairs(
    Words words, const std::function<Result<bool>(std::string_view flag, const std::string& value)>&
                     take) {
  // Steps by two, so a value that starts with a dash is still a value.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& flag = words[i];
    // With an odd count the last flag has no partner. The pairs before it have already gone
    // through `take` by then.
    if (i + 1 == words.size()) {
      return fail(Error::message(fmt::format("missing value for {}", flag)));
    }
    auto known = take(flag, words[i + 1]);
    if (!known) return fail(std::move(known).error());
    if (!*known) return fail(Error::message(fmt::format("unknown flag {}", flag)));
  }
  return {};
}

// Only the first colon splits, so "Host: a:80" gives "Host" and "a:80". An empty key or value is
// accepted.
Result<model::Header> header_flag(std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return fail(Error::message("header must be 'Key: Value'"));
  return model::Header{std::string(text::trim(value.substr(0, colon))),
                       std::string(text::trim(value.substr(colon + 1))), true};
}

// Later equals signs belong to the value: "a=b=c" gives "a" and "b=c".
Result<std::pair<std::string, std::string>> assignment(std::string_view value) {
  const auto equals = value.find('=');
  if (equals == std::string_view::npos) return fail(Error::message("env must be name=value"));
  return std::pair{std::string(value.substr(0, equals)), std::string(value.substr(equals + 1))};
}

Result<Options> options(Words words) {
  Options parsed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Switches are tried first, so one may stand last on the line without being asked for a value.
    if (is_switch(words[i], parsed)) continue;
    // Checked before the flag's name, so an unknown last word also reports a missing value.
    if (i + 1 == words.size()) {
      return fail(Error::message(fmt::format("missing value for {}", words[i])));
    }
    auto taken = take(words[i], words[i + 1], parsed);
    if (!taken) return fail(std::move(taken).error());
    // Passes over the value just taken; the loop's own step then reaches the next flag.
    ++i;
  }
  return parsed;
}

// Flags such as --data, --bail and --every are not carried over, so a subcommand that wants them
// must read them from Options itself.
runner::Settings settings(const Options& options) {
  return runner::Settings{
      .overrides = options.overrides,
      .network = {.insecure = options.insecure, .proxy = options.proxy,
                  .certs = options.client_certs},
      .allow_files = options.allow_files,
      .allow_commands = options.allow_commands,
      .env = options.env,
  };
}

secrets::SecretStore& keychain() {
  // Stateless and safe from any thread, so one for the whole process serves every session.
  static secrets::Keychain keychain;
  return keychain;
}

}  // namespace kestov
