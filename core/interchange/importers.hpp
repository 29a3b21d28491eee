#pragma once
// One entry point for every import: `read` recognises what a file (or folder) holds and hands
// it to that format's importer. Importers only read; the caller writes the result (storage's
// save_collection, environments' save). Synchronous, no state kept: imports may run at once
// on several threads.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "model/collection.hpp"
#include "workspace/environments.hpp"

namespace kestov::tree {
struct Node;
}

namespace kestov::importers {

using Collection = model::Collection;

// What an import file holds: requests, or one environment.
using Imported = std::variant<Collection, environments::EnvFile>;

// Recognises and imports `path`: a folder is a Bruno collection; a file is read (UTF-8 or
// UTF-16 with a byte order mark, at most source::kMaxBytes); a text that starts with the word
// curl is one curl command (one request); anything else is parsed as JSON or else YAML, and
// recognised by its members (HAR, Insomnia 4, Insomnia 5, Postman environment or globals,
// then the Postman collection importer, which also reports what matched nothing). Folder and
// request names of a collection are made safe for the disk (see safe_names).
[[nodiscard]] Result<Imported> read(const std::filesystem::path& path);

// The same for text already read (no folder case), e.g. from a desktop drop.
[[nodiscard]] Result<Imported> read_text(std::string_view text);

model::Header header(std::string_view key, std::string_view value, bool enabled);

// Appends "Content-Type: <content_type>" unless the text is empty or the request has a
// content type header already, enabled or not.
void content_type(model::Request& request, std::string_view content_type);

// A Postman environment or globals export (any object recognised as one).
environments::EnvFile environment(const tree::Node& document);

// Replaces folder-path components that could not be a plain, visible folder (".", "..", a
// leading ".", an empty piece, control characters) by their slug, and adds a warning for each
// such folder path and for each request name that is no plain file name. The storage writer
// slugs every name anyway; this makes the change visible and keeps hidden folders out.
void safe_names(Collection& collection);

}  // namespace kestov::importers
