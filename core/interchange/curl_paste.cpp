/*
 * Turns a pasted curl command into a draft request, with warnings about what was not taken over.
 * `import` splits the text into words, `read` breaks them into options and has `apply` record each
 * in a `Reading`, and `build` makes the request after the last word, because -G, -I, --json and -d
 * may come in any order. The option table and rules are its own, while the escaping comes from
 * `curl::escape`. A form field that names a file is kept as a file part with its path; other
 * options that name a file are left out with a warning.
 */
#include "interchange/curl_paste.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/shell_words.hpp"
#include "base/text.hpp"
#include "interchange/curl.hpp"

namespace kestov::curl_paste {
namespace {

// `takes_value` decides which kinds consume a value and `apply` what each one does, so a new kind
// has to fit both.
enum class Does {
  Method, Header, Data, DataRaw, DataUrlencode, Json, Form, FormString, User, UserAgent,
  Referer, Cookie, Url, Get, Head, Insecure,
  Dropped,  // takes a value that a draft cannot hold: consumed, with a warning
  Quiet,    // changes only what curl prints or how it talks: nothing to say
};

// Names include their dashes, and the short and long spelling of one option are separate rows.
struct Option {
  std::string_view name;
  Does does;
};

// An option with a value needs a row even when it is dropped: an unknown name is taken to have no
// value, and the word after it could then become the URL.
constexpr Option kOptions[] = {
    {"-X", Does::Method}, {"--request", Does::Method},
    {"-H", Does::Header}, {"--header", Does::Header},
    {"-d", Does::Data}, {"--data", Does::Data}, {"--data-ascii", Does::Data},
    {"--data-binary", Does::Data}, {"--json", Does::Json},
    {"--data-raw", Does::DataRaw}, {"--data-urlencode", Does::DataUrlencode},
    {"-F", Does::Form}, {"--form", Does::Form}, {"--form-string", Does::FormString},
    {"-u", Does::User}, {"--user", Does::User},
    {"-A", Does::UserAgent}, {"--user-agent", Does::UserAgent},
    {"-e", Does::Referer}, {"--referer", Does::Referer},
    {"-b", Does::Cookie}, {"--cookie", Does::Cookie},
    {"--url", Does::Url},
    {"-G", Does::Get}, {"--get", Does::Get},
    {"-I", Does::Head}, {"--head", Does::Head},
    {"-k", Does::Insecure}, {"--insecure", Does::Insecure},
    {"-o", Does::Dropped}, {"--output", Does::Dropped}, {"-m", Does::Dropped},
    {"--max-time", Does::Dropped}, {"-x", Does::Dropped}, {"--proxy", Does::Dropped},
    {"-E", Does::Dropped}, {"--cert", Does::Dropped}, {"-K", Does::Dropped},
    {"--config", Does::Dropped}, {"-w", Does::Dropped}, {"--write-out", Does::Dropped},
    {"-T", Does::Dropped}, {"--cacert", Does::Dropped}, {"--key", Does::Dropped},
    {"--retry", Does::Dropped}, {"--resolve", Does::Dropped}, {"--max-redirs", Does::Dropped},
    {"--connect-timeout", Does::Dropped},
    {"-L", Does::Quiet}, {"--location", Does::Quiet}, {"-s", Does::Quiet},
    {"--silent", Does::Quiet}, {"-S", Does::Quiet}, {"--show-error", Does::Quiet},
    {"-v", Does::Quiet}, {"--verbose", Does::Quiet}, {"-i", Does::Quiet},
    {"--include", Does::Quiet}, {"-f", Does::Quiet}, {"--fail", Does::Quiet},
    {"-g", Does::Quiet}, {"--globoff", Does::Quiet}, {"-N", Does::Quiet},
    {"--no-buffer", Does::Quiet}, {"-#", Does::Quiet}, {"--compressed", Does::Quiet},
    {"--http1.1", Does::Quiet}, {"--http2", Does::Quiet},
};

// The short options whose value may be glued to them: -XPOST, -H'Accept: x'.
constexpr std::string_view kGlued = "AEFHKTXbdemouwx";

// Exact match on the full spelling; null for an unknown option, which `read` reports as ignored.
const Option* find(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Names the kinds without a value; the rest take one. A new flag kind left out here would swallow
// the next word.
bool takes_value(Does does) {
  return does != Does::Get && does != Does::Head && does != Does::Insecure && does != Does::Quiet;
}

// One option as a word writes it, with the value glued to it when there is one.
struct Written {
  // Spelled with its dashes, ready for `find`.
  std::string name;
  // Unset means that the value, if the option needs one, is the next word. An empty string is a
  // value in its own right, as in "--data=".
  std::optional<std::string> inline_value;
};

// The options in one word beginning with "-": "--name=value", "-Xvalue", a cluster of flags
// ("-sSL" is -s, -S and -L), or the word itself.
std::vector<Written> options_in(std::string_view word) {
  // Splits at the first "=", so "--data=a=b" gives the value "a=b".
  if (word.starts_with("--")) {
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) return {{std::string(word), std::nullopt}};
    return {{std::string(word.substr(0, equals)), std::string(word.substr(equals + 1))}};
  }
  // Unsigned, so that a byte of a non-ASCII character compares as 0x80 or more.
  const auto second = static_cast<unsigned char>(word.size() > 1 ? word[1] : 0);
  // A word of two bytes has nothing to split. One with a non-ASCII character after the dash is
  // kept whole, because cutting after its second byte would break the character.
  if (word.size() < 3 || second >= 0x80) return {{std::string(word), std::nullopt}};
  if (kGlued.find(char(second)) != std::string_view::npos) {
    return {{std::string(word.substr(0, 2)), std::string(word.substr(2))}};
  }
  // The first flag is known to be ASCII here; the others are split by code point, so an odd
  // character appears undamaged in a warning.
  std::vector<Written> out{{std::string(word.substr(0, 2)), std::nullopt}};
  for (char32_t c : text::to_code_points(word.substr(2))) {
    out.push_back({"-" + text::from_code_points(std::u32string(1, c)), std::nullopt});
  }
  return out;
}

// What the words say, before it becomes a request.
struct Reading {
  // Empty until -X is read; `build` then derives the method from the other fields.
  std::string method;
  std::string url;
  std::vector<model::Header> headers;
  // Pieces in command order, already escaped where the option asks for it; `build` decides what
  // joins them and whether they go into the body or the URL.
  std::vector<std::string> data;
  std::vector<model::FormPart> form;
  std::optional<model::Auth> auth;
  bool get = false;
  bool head = false;
  bool json = false;
  std::vector<std::string> warnings;
};

// Splits at the first colon, so the value in "Host: a:80" keeps its own colon. White space around
// both halves is removed.
void header(std::string_view value, Reading& reading) {
  const std::size_t colon = value.find(':');
  if (colon != std::string_view::npos) {
    reading.headers.push_back({std::string(text::trim(value.substr(0, colon))),
                               std::string(text::trim(value.substr(colon + 1))), true});
    return;
  }
  // "Key;" is curl's way of sending a header with an empty value.
  std::string_view key = value;
  while (key.ends_with(';')) key.remove_suffix(1);
  reading.headers.push_back({std::string(key), "", true});
}

// Shared by the -d options and --json, where a leading "@" names a file. --data-raw bypasses it
// and keeps such text.
void data(std::string_view value, Reading& reading) {
  if (value.starts_with('@')) {
    reading.warnings.push_back(fmt::format("`{}`: files are not read, add the body yourself", value));
    return;
  }
  reading.data.emplace_back(value);
}

// Escapes the content and leaves the name as written: "q=a b" becomes "q=a%20b", and "=a b"
// becomes "a%20b" without the sign.
void urlencoded(std::string_view value, Reading& reading) {
  const std::size_t equals = value.find('=');
  if (equals == std::string_view::npos) {
    reading.data.push_back(curl::escape(value));
    return;
  }
  const std::string_view name = value.substr(0, equals);
  const std::string content = curl::escape(value.substr(equals + 1));
  reading.data.push_back(name.empty() ? content : fmt::format("{}={}", name, content));
}

// `literal` is set for --form-string, which keeps a leading "@" or "<" as text. Without "=" the
// whole value becomes the key and the content is empty.
void form(std::string_view value, bool literal, Reading& reading) {
  const std::size_t equals = value.find('=');
  const std::string key(value.substr(0, equals));
  const std::string_view part =
      equals == std::string_view::npos ? std::string_view() : value.substr(equals + 1);
  // In "@a.png;type=image/png" the semicolon is at index 6, so five characters after the "@" are
  // kept: "a.png". Without a semicolon the count is huge and substr stops at the end of the text.
  if (!literal && part.starts_with('@')) {
    // What follows ";" (a content type, a file name to send) has no place in a saved part.
    const std::string_view path = part.substr(1, part.find(';') - 1);
    reading.form.push_back({key, std::string(path), true, true});
    return;
  }
  if (!literal && part.starts_with('<')) {
    reading.warnings.push_back(fmt::format("`{}`: a field read from a file was not imported", key));
    return;
  }
  reading.form.push_back({key, std::string(part), false, true});
}

// `name` serves only the warning about a dropped option; `value` is empty for flags.
void apply(Does does, std::string_view name, std::string_view value, Reading& reading) {
  switch (does) {
    case Does::Method: reading.method = text::upper(value); break;
    case Does::Header: header(value, reading); break;
    case Does::Json:
      // The flag also changes how `build` joins the pieces and which headers it adds.
      reading.json = true;
      data(value, reading);
      break;
    case Does::Data: data(value, reading); break;
    case Does::DataRaw: reading.data.emplace_back(value); break;
    case Does::DataUrlencode: urlencoded(value, reading); break;
    case Does::Form: form(value, false, reading); break;
    case Does::FormString: form(value, true, reading); break;
    case Does::User: {
      // The first colon separates, so a password may contain more of them; without one the
      // password stays empty.
      const std::size_t colon = value.find(':');
      model::auth::Basic basic{std::string(value.substr(0, colon)), ""};
      if (colon != std::string_view::npos) basic.password = std::string(value.substr(colon + 1));
      reading.auth = std::move(basic);
      break;
    }
    case Does::UserAgent: reading.headers.push_back({"User-Agent", std::string(value), true}); break;
    case Does::Referer: reading.headers.push_back({"Referer", std::string(value), true}); break;
    case Does::Cookie:
      // curl takes a -b value without "=" as the name of a cookie file.
      if (value.find('=') == std::string_view::npos) {
        reading.warnings.push_back(fmt::format("`{}`: cookie files are not read", value));
      } else {
        reading.headers.push_back({"Cookie", std::string(value), true});
      }
      break;
    // Replaces a URL read earlier, whereas a bare word is taken only while there is none.
    case Does::Url: reading.url = std::string(value); break;
    case Does::Get: reading.get = true; break;
    case Does::Head: reading.head = true; break;
    case Does::Insecure:
      reading.warnings.push_back("`--insecure` is not supported: certificates are checked");
      break;
    case Does::Dropped: reading.warnings.push_back(fmt::format("`{}` was ignored", name)); break;
    case Does::Quiet: break;
  }
}

// Reads the words after the program's; `next` is the index of the word after the current one,
// moved on past every value taken.
Result<Reading> read(const std::vector<std::string>& words) {
  Reading reading;
  // The loop has no step of its own: `next` moves on when a word is read and again for every value
  // taken from the list, so no value is read twice.
  for (std::size_t next = 1; next < words.size();) {
    const std::string& word = words[next++];
    // An empty word and a lone "-" count as plain words, not options.
    if (word.empty() || word == "-" || !word.starts_with('-')) {
      if (reading.url.empty()) {
        reading.url = word;
      } else {
        reading.warnings.push_back(fmt::format("extra argument `{}` was ignored", word));
      }
      continue;
    }
    for (const Written& written : options_in(word)) {
      const Option* option = find(written.name);
      if (option == nullptr) {
        // An unknown option is taken to have no value: what follows is read as a word.
        reading.warnings.push_back(fmt::format("`{}` was ignored", written.name));
        continue;
      }
      // A flag written with "=value" is applied and the glued text is ignored.
      if (!takes_value(option->does)) {
        apply(option->does, written.name, {}, reading);
        continue;
      }
      std::string_view value;
      // A glued value goes first, and the following word is then left for the next round. The view
      // points into `written`, which lives until `apply` has returned.
      if (written.inline_value) {
        value = *written.inline_value;
      } else if (next < words.size()) {
        value = words[next++];
      } else {
        return fail(Error::parse(fmt::format("`{}` needs a value", written.name)));
      }
      apply(option->does, written.name, value, reading);
    }
  }
  return reading;
}

std::string joined(const std::vector<std::string>& pieces, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Tests the index and not whether `out` is empty, so an empty first piece still gets its
    // separator: "" and "a" joined by "&" give "&a".
    if (i > 0) out += between;
    out += pieces[i];
  }
  return out;
}

// A header from the command wins over the default, whatever the case of its name.
void add_unless_present(std::vector<model::Header>& headers, std::string_view key,
                        std::string_view value) {
  const bool present = std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
    return text::equals_ignore_ascii_case(header.key, key);
  });
  if (!present) headers.push_back({std::string(key), std::string(value), true});
}

// Moves the fields out of `reading`, which must not be built from twice; the warnings are left in
// place for `import`.
model::Request build(Reading& reading) {
  model::Request request;
  // With -G the data goes into the URL and the body stays unset, so the method below does not
  // become POST: "host/p" with "a=1" and "b=2" gives "host/p?a=1&b=2".
  if (reading.get && !reading.data.empty()) {
    reading.url += reading.url.find('?') == std::string::npos ? '?' : '&';
    reading.url += joined(reading.data, "&");
  } else if (!reading.data.empty()) {
    // As in curl, several --json pieces are put together with nothing between them, so one
    // document can be split over them, while -d pieces are joined with "&".
    request.body = joined(reading.data, reading.json ? "" : "&");
    if (reading.json) {
      add_unless_present(reading.headers, "Content-Type", "application/json");
      add_unless_present(reading.headers, "Accept", "application/json");
    } else {
      add_unless_present(reading.headers, "Content-Type", "application/x-www-form-urlencoded");
    }
  }
  // An explicit -X wins over -I, and -I over the POST that a body or form implies. The body must
  // be settled before this point.
  if (!reading.method.empty()) {
    request.method = std::move(reading.method);
  } else if (reading.head) {
    request.method = "HEAD";
  } else if (request.body || !reading.form.empty()) {
    request.method = "POST";
  } else {
    request.method = "GET";
  }
  request.url = std::move(reading.url);
  request.headers = std::move(reading.headers);
  request.form = std::move(reading.form);
  request.auth = std::move(reading.auth);
  return request;
}

// Accepts a path as well, such as "/usr/bin/curl", but not a longer name like "mycurl".
bool is_curl(std::string_view program) { return program == "curl" || program.ends_with("/curl"); }

}  // namespace

Result<Draft> import(std::string_view text) {
  // Trimmed first, so that a shell prompt copied along with the command stands at the very start,
  // where the loop below removes it.
  std::string_view command = text::trim(text);
  while (command.starts_with("$ ")) command.remove_prefix(2);
  auto words = curl::words(command);
  if (!words) return fail(std::move(words).error());
  if (words->empty() || !is_curl(words->front())) {
    return fail(Error::parse("paste a command that starts with `curl`"));
  }
  auto reading = read(*words);
  if (!reading) return fail(std::move(reading).error());
  // Checked before `build`, which could append a query to an empty URL and hide that it is
  // missing.
  if (reading->url.empty()) return fail(Error::parse("no URL found in the command"));
  Draft draft;
  draft.request = build(*reading);
  draft.warnings = std::move(reading->warnings);
  return draft;
}

}  // namespace kestov::curl_paste
