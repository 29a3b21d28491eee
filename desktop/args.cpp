/*
 * Looks up the members of a command's arguments and words the failures. The typed readers pass a
 * decoder to the header's required or optional templates, which call find and then, on failure,
 * missing or invalid. In builds with assertions, find also holds each key against the protocol
 * table and aborts on a mismatch.
 */
#include "desktop/args.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/decode.hpp"
#include "desktop/protocol.hpp"
#include "model/forms.hpp"
#include "model/request.hpp"

namespace kestov::desktop {

const tree::Node* Args::find(std::string_view key) const {
#ifndef NDEBUG
  // A body that reads a key the description leaves out has drifted from the page's types:
  // builds with assertions (the tests') stop there. Names without a row are tests' own.
  if (const protocol::Row* row = protocol::find(command_); row && !protocol::takes(*row, key)) {
    fmt::print(stderr, "command {} reads the key {}, which desktop/protocol.json does not list\n",
               command_, key);
    std::abort();
  }
#endif
  // A required key on such a value is therefore reported as missing, not as a wrong shape.
  if (!object_.is_mapping()) return nullptr;
  const tree::Node* out = nullptr;
  for (const tree::Entry& entry : object_.entries) {
    // The loop runs to the end so that a later entry overwrites an earlier one: of a=1, a=2 it
    // returns the 2.
    if (entry.key.text == key) out = &entry.value;
  }
  return out;
}

Error Args::missing(std::string_view key) const {
  return Error::message(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                    key, command_, command_, key));
}

Error Args::invalid(std::string_view key, const Error& reader) const {
  return Error::message(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reader.payload()));
}

Result<std::string> Args::text(std::string_view key) { return required(key, decode::text); }

Result<std::optional<std::string>> Args::optional_text(std::string_view key) {
  return optional(key, decode::text);
}

Result<bool> Args::flag(std::string_view key) { return required(key, decode::boolean); }

Result<model::Request> Args::request(std::string_view key) {
  return required(key, model::request_from_tree);
}

Result<std::filesystem::path> Args::path(std::string_view key) {
  auto named = text(key);
  if (!named) return fail(std::move(named).error());
  if (named->find('\0') != std::string::npos) {
    // This error goes back as it is, without the "invalid args" wording that a wrong shape gets
    // from text.
    return fail(Error::io(std::make_error_code(std::errc::invalid_argument)));
  }
  return std::filesystem::path(std::move(*named));
}

}  // namespace kestov::desktop
