/*
 * Turns the file name typed in a request into the bytes to send, and decides whether those bytes
 * may leave the machine. `read` drives the path: `locate` resolves the name to a canonical path,
 * `upload` derives the approval key from it, and the key is looked up among the approved ones
 * before the size is checked and the content read. `mime` and `origin` stand apart from that path.
 */
#include "workspace/files.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json_string.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "workspace/env.hpp"

namespace kestov::files {
namespace {
namespace stdfs = std::filesystem;

struct Type {
  std::string_view extension, content_type;
};
// Extensions must be lower case and without the dot here, since `mime` compares them with a
// lower-cased text.
constexpr Type kTypes[] = {
    {"json", "application/json"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/plain"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

}  // namespace

std::string_view mime(std::string_view name) {
  const auto dot = name.rfind('.');
  // "Report.PDF" gives "pdf", "a.tar.gz" gives "gz", and a name ending in "." gives an empty
  // extension, which matches no row.
  const std::string extension =
      text::ascii_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (const Type& type : kTypes) {
    if (type.extension == extension) return type.content_type;
  }
  return "application/octet-stream";
}

Result<std::string> origin(std::string_view address) { return url::origin(address); }

Result<Located> locate(std::string_view text, const env::Environment& context) {
  const std::string named = context.interpolate(text::trim(text));
  // Checked after interpolation, so a text whose variables expand to nothing is refused too.
  if (named.empty()) return fail(Error::message("choose a file to upload"));
  std::optional<stdfs::path> root;
  if (context.root) {
    std::error_code ec;
    stdfs::path canonical = stdfs::canonical(*context.root, ec);
    if (!ec) root = std::move(canonical);  // an unusable root counts as none
  }
  stdfs::path path(named);
  if (!path.is_absolute()) {
    // Refused rather than resolved against the process's working directory.
    if (!root) {
      return fail(Error::message(
          fmt::format("{}: open a folder, or give the full path of the file", named)));
    }
    path = *root / path;
  }
  std::error_code ec;
  // Resolves links and ".." and needs the file to exist, so a missing file fails here with the
  // system's error.
  stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) return fail(Error::message(fmt::format("{}: {}", named, Error::io(ec).payload())));
  if (!stdfs::is_regular_file(canonical, ec)) {
    return fail(Error::message(fmt::format("{} is not a file", named)));
  }
  // Hidden files and folders (".env", ".git/…") stay private even inside the collection.
  const bool inside = root && *root != canonical && fs::is_within(*root, canonical) &&
                      !fs::hidden_below(*root, canonical);
  return Located{std::move(canonical), inside};
}

Upload upload(const stdfs::path& canonical, std::string_view server) {
  Upload out{text::lossy_utf8(canonical.string()), std::string(server), {}};
  // Only what JSON requires escaped, so both programs hash the same bytes.
  std::string hashed = "[\"upload\",";
  json::write_string(hashed, out.path);
  hashed += ',';
  json::write_string(hashed, out.server);
  hashed += ']';
  out.key = crypto::sha256_hex(hashed);
  return out;
}

Result<File> read(std::string_view text, std::string_view server,
                  const env::Environment& context, std::uint64_t limit) {
  auto located = locate(text, context);
  if (!located) return fail(std::move(located).error());
  const Upload described = upload(located->path, server);
  // An approval counts by exact key, so one given for the same file and another server does not
  // help.
  if (!located->inside && !context.allow_files &&
      std::find(context.approved.begin(), context.approved.end(), described.key) ==
          context.approved.end()) {
    return fail(Error::message(fmt::format(
        "{} is outside the collection folder. Approve sending it in the app, or pass "
        "--allow-files on the command line",
        described.path)));
  }
  struct stat st;
  if (::stat(located->path.c_str(), &st) != 0) return fail(Error::last_os_error());
  // A file of exactly `limit` bytes passes. Checking the size first refuses a larger one without
  // loading it.
  if (std::uint64_t(st.st_size) > limit) {
    return fail(Error::message(
        fmt::format("{}: files over 100 MB cannot be uploaded", described.path)));
  }
  auto bytes = fs::read_bytes(located->path, limit);
  if (!bytes) return fail(std::move(bytes).error());
  // A link is sent under its target's name: "latest.csv" pointing to "may.csv" goes out as
  // "may.csv".
  return File{text::lossy_utf8(located->path.filename().string()), std::move(*bytes)};
}

}  // namespace kestov::files
