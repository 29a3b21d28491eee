/*
 * Builds the documentation of a collection folder as text in memory and then writes it out. The
 * redacted listing made by read feeds both forms: markdown walks it flat, while site first has
 * catalog group it by top-level folder and then looks the full requests up again by path. The
 * overloads that take only a folder call read and hand its listing on, so redaction happens there
 * and is not repeated by the builders. The writing functions ask target first whether the file may
 * be replaced, take the title from the canonical folder, and replace the file only once its whole
 * text exists.
 */
#include "interchange/docs.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "workspace/folders.hpp"
#include "workspace/leaks.hpp"
#include "workspace/storage.hpp"

namespace kestov::docs {
namespace {

namespace stdfs = std::filesystem;

// Put inline into the page, whose content policy admits inline styles and no outside stylesheet.
// It is passed to fmt as an argument, not as a format string, so its braces stay single.
constexpr std::string_view kStyle =
    "body{font:14px/1.5 -apple-system,BlinkMacSystemFont,sans-serif;margin:0;color:#212121;"
    "display:flex}nav{width:16rem;height:100vh;overflow:auto;position:sticky;top:0;padding:1rem;"
    "box-sizing:border-box;border-right:1px solid #ddd;flex:none}nav a{display:block;color:inherit;"
    "text-decoration:none;padding:.1rem 0}nav b{display:block;margin-top:.8rem}main{padding:2rem;"
    "max-width:56rem;min-width:0}h2{margin-top:3rem;border-bottom:1px solid #ddd}pre{background:"
    "#f6f6f6;padding:.8rem;overflow:auto;border-radius:6px}table{border-collapse:collapse}td,th{"
    "border:1px solid #ddd;padding:.3rem .6rem;text-align:left}small{color:#777;font-weight:600}"
    "@media(max-width:700px){body{display:block}nav{width:auto;height:auto;position:static}}";

// Names only the kind of auth, so no token or password reaches the page from here. The last return
// takes every tag not compared above it; a new kind of auth needs its own line before it.
std::string_view auth_label(const model::Auth& auth) {
  const std::string_view tag = model::tag(auth);
  if (tag == "none") return "none";
  if (tag == "bearer") return "Bearer token";
  if (tag == "basic") return "Basic";
  if (tag == "apikey") return "API key";
  if (tag == "oauth2") return "OAuth 2.0 client credentials";
  return "OAuth 2.0 browser login";
}

// Expects a canonical path: "." would otherwise be its own title. "/srv/shop" gives "shop", and
// the root, which has no last component, gives "API". File names need not be valid UTF-8, hence
// the lossy conversion.
std::string title_of(const stdfs::path& canonical) {
  const std::string last = canonical.filename().string();
  return last.empty() ? "API" : text::lossy_utf8(last);
}

// The target unless a file Kestov did not write stands there.
Result<stdfs::path> target(const stdfs::path& folder, std::string_view name, bool at_start) {
  const stdfs::path file = folder / name;
  std::error_code error;
  // symlink_status does not follow links, so a link whose destination is gone still counts as
  // something in the way.
  if (stdfs::exists(stdfs::symlink_status(file, error))) {
    auto text = fs::read_text(file);
    // A file that cannot be read cannot be shown to be Kestov's, so the write is refused instead
    // of treating it as absent.
    if (!text) return fail(std::move(text).error());
    const std::string_view marker = storage::kDocsMarker;
    // The Markdown page opens with the marker, but the site has its doctype line first, so for the
    // site the marker is looked for anywhere in the file.
    const bool ours = at_start ? text->starts_with(marker) : text->find(marker) != std::string::npos;
    if (!ours) {
      return fail(Error::message(fmt::format(
          "{} exists and was not made by Kestov, so it was left alone", file.string())));
    }
  }
  return file;
}

std::string section(const model::Request& request) {
  std::string out = fmt::format("## {}\n\n", plain(request.name));
  // Inside a fence Markdown is not interpreted, so the URL goes in as it is; plain would show its
  // entities and backslashes literally.
  out += fenced(fmt::format("{} {}", request.method, request.url), "http");
  if (request.auth) out += fmt::format("\nAuth: {}\n", auth_label(*request.auth));
  // The table's head is written only when at least one row will follow, so a request whose headers
  // are all disabled gets no empty table.
  if (std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) { return h.enabled; })) {
    out += "\n| Header | Value |\n| --- | --- |\n";
    for (const model::Header& header : request.headers) {
      if (header.enabled) out += fmt::format("| {} | {} |\n", plain(header.key), plain(header.value));
    }
  }
  if (request.grpc) out += fmt::format("\ngRPC method: `{}`\n", plain(request.grpc->method));
  if (request.mcp) out += fmt::format("\nMCP tool: `{}`\n", plain(request.mcp->tool));
  // A GraphQL query takes precedence: when a request has both a query and a body, only the query
  // is shown. The site makes the same choice.
  if (request.graphql) {
    out += "\nQuery:\n\n" + fenced(request.graphql->query, "graphql");
  } else if (request.body) {
    out += "\nBody:\n\n" + fenced(*request.body, "");
  }
  return out;
}

// Room for a request's part of a page, escaped: a page is reserved once instead of growing
// (each step copied the page into fresh memory). Generous, since reserved room that is not
// written is never touched.
std::size_t room_for(const model::Request& request) {
  // The 256 stands for headings and fixed markup, and the 64 for each entry covers its table row,
  // whose tags in block take 27 characters.
  std::size_t bytes = 256 + request.name.size() + request.method.size() + request.url.size();
  for (const model::Header& header : request.headers) bytes += 64 + header.key.size() + header.value.size();
  for (const model::Header& variable : request.path_vars) {
    bytes += 64 + variable.key.size() + variable.value.size();
  }
  if (request.graphql) bytes += request.graphql->query.size();
  if (request.body) bytes += request.body->size();
  // A UTF-8 character takes at most four bytes, so 20000 characters need no more than 80000 bytes.
  // A body of 5 MB therefore adds 80000 here, not 5 MB.
  if (request.example) bytes += std::min(request.example->body.size(), kExampleChars * 4);
  // Doubled because escaping lengthens the text. This is an estimate, not a limit: a text made
  // mostly of escaped characters just makes the string grow.
  return 2 * bytes;
}

// Serves both pages, though the Markdown one needs less: section shows neither path variables nor
// examples.
std::size_t room_for(const Listing& listing) {
  std::size_t bytes = 1024;
  for (const auto& [entry, request] : listing) bytes += room_for(request);
  return bytes;
}

// Steps from lead byte to lead byte, so in valid UTF-8 the cut falls between characters. With
// "aé€" and a count of 2 the position goes 0, 1, 3 and the result is "aé", three bytes.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  // A sequence broken off at the end of the text can carry the position past the end, so it is
  // held to the size.
  return std::string(text.substr(0, std::min(at, text.size())));
}

}  // namespace

// Works in one pass over the input, so the characters an escape adds are not escaped again:
// "a|b&c" becomes "a\|b&amp;c".
std::string plain(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // A line break would end the table row or heading the text stands in. "\r\n" becomes two
      // spaces, which Markdown shows as one.
      case '\n': case '\r': out += ' '; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '|': out += "\\|"; break;
      // Replaced rather than escaped, so that the text cannot open a code span or close one around
      // it.
      case '`': out += '\''; break;
      // Brackets make links and images ("![x](http://host/p.png)" would load the picture
      // where the page is shown); the backslash that escapes them must not be undone.
      case '\\': out += "\\\\"; break;
      case '[': out += "\\["; break;
      case ']': out += "\\]"; break;
      default: out += c;
    }
  }
  return out;
}

// Trades one byte for one, so the length stays the same: "a<b`c" becomes "a<b'c". A backslash does
// not escape a backtick inside a code span, which is why the backtick has to be replaced.
std::string code(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' || c == '\r' ? ' ' : c == '`' ? '\'' : c;
  return out;
}

// A fenced block is closed by a run of backticks at least as long as its opening one. Text with a
// run of four gets a fence of five; text with no run of three or more gets the usual three.
std::string fenced(std::string_view text, std::string_view language) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest < 3 ? 3 : longest + 1, '`');
  // The line break before the closing fence is added in any case, since the fence must start its
  // own line. A text that already ends in one shows a blank last line.
  return fmt::format("{}{}\n{}\n{}\n", fence, language, text, fence);
}

std::string html(std::string_view text) { return text::html_escape(text); }

// Disabled entries and those without a key are passed over, and if none is left the result is
// empty, so a caller can append it without a test. The label is written as it stands and must
// already be valid HTML.
std::string block(std::string_view label, const std::vector<model::Header>& entries) {
  std::string rows;
  for (const model::Header& entry : entries) {
    if (!entry.enabled || entry.key.empty()) continue;
    rows += fmt::format("<tr><td>{}</td><td>{}</td></tr>", text::html_escape(entry.key),
                        text::html_escape(entry.value));
  }
  if (rows.empty()) return {};
  return fmt::format("<table><tr><th>{}</th><th>Value</th></tr>{}</table>\n", label, rows);
}

Result<Listing> read(const stdfs::path& folder) {
  auto listing = storage::load_all(folder);
  if (!listing) return listing;
  // Changes each request in place before the listing is handed out, so the catalog's URLs, copied
  // from these requests, are redacted too.
  for (auto& [entry, request] : *listing) leaks::redact(request);
  return listing;
}

// The map orders the groups by folder name, and the empty name sorts first, so requests in the
// collection folder itself lead. Within a group the listing's order is kept.
Result<std::vector<Api>> catalog(const stdfs::path& folder, const Listing& listing) {
  std::map<std::string, Api> groups;
  for (const auto& [entry, request] : listing) {
    const std::size_t slash = entry.path.find('/');
    // Only the first component counts: "pets/cats/get" joins "pets" along with "pets/list", while
    // "health" has no slash and goes to the unnamed group.
    const std::string group = slash == std::string::npos ? "" : entry.path.substr(0, slash);
    Api& api = groups[group];
    api.folder = group;
    api.requests.push_back({entry.path, entry.name, entry.method, request.url});
  }
  std::vector<Api> out;
  for (auto& [name, api] : groups) {
    // Loaded once for each group, not for each request. One folder whose settings cannot be loaded
    // fails the whole catalog instead of appearing without its description.
    auto settings = folders::load(folder, name);
    if (!settings) return fail(std::move(settings).error());
    api.description = settings->description;
    out.push_back(std::move(api));
  }
  return out;
}

Result<std::vector<Api>> catalog(const stdfs::path& folder) {
  auto listing = read(folder);
  if (!listing) return fail(std::move(listing).error());
  return catalog(folder, *listing);
}

std::string markdown(const Listing& listing, std::string_view title) {
  std::string out;
  out.reserve(room_for(listing));
  // The marker has to be the very first text: target accepts an existing API.md only if it starts
  // with it, so anything put before it would make the next run refuse its own page.
  out += fmt::format("{}\n# {}\n", storage::kDocsMarker, plain(title));
  for (const auto& [entry, request] : listing) {
    out += '\n';
    out += section(request);
  }
  return out;
}

Result<std::string> markdown(const stdfs::path& folder, std::string_view title) {
  auto listing = read(folder);
  if (!listing) return fail(std::move(listing).error());
  return markdown(*listing, title);
}

Result<stdfs::path> write(const stdfs::path& folder, const Listing& listing) {
  // Asked before any text is made, so a refusal costs no work.
  auto file = target(folder, "API.md", true);
  if (!file) return file;
  std::error_code error;
  // Resolves ".", ".." and links so the title is the folder's real name; it also fails if the
  // folder does not exist.
  const stdfs::path canonical = stdfs::canonical(folder, error);
  if (error) return fail(Error::io(error));
  // Written beside and renamed into place: a failed write keeps the previous page whole.
  auto written = fs::write_atomic(*file, markdown(listing, title_of(canonical)));
  if (!written) return fail(std::move(written).error());
  return *file;
}

Result<stdfs::path> write(const stdfs::path& folder) {
  auto listing = read(folder);
  if (!listing) return fail(std::move(listing).error());
  return write(folder, *listing);
}

// Navigation and sections are made by two separate loops tied together only by their numbers: a0,
// a1 and so on for groups, r1, r2 and so on for requests. Both loops must visit groups and
// requests in the same order, or the links lead to the wrong sections.
Result<std::string> site(const stdfs::path& folder, const Listing& listing,
                         std::string_view title) {
  auto groups = catalog(folder, listing);
  if (!groups) return fail(std::move(groups).error());
  // The catalog keeps listing order within each group; the full requests are found by path.
  std::map<std::string_view, const model::Request*> by_path;
  // The keys and pointers refer into the listing, so it must stay unchanged while the page is
  // made.
  for (const auto& [entry, request] : listing) by_path.emplace(entry.path, &request);
  std::vector<std::string> labels, descriptions;
  for (const Api& api : *groups) {
    // Escaped once here because each label is used three times: in the overview table, the
    // navigation and the section heading.
    labels.push_back(text::html_escape(api.folder.empty() ? "General" : api.folder));
    descriptions.push_back(text::html_escape(api.description));
  }
  // The navigation and the overview first, then the sections written straight after them into
  // the page: the page is the one large text, never copied whole.
  std::string navigation, overview;
  navigation.reserve(listing.size() * 128);
  // Counts across groups without starting over, which keeps the ids unique: after a group of two
  // requests, the next group begins at r3.
  std::size_t number = 0;
  for (std::size_t i = 0; i < groups->size(); ++i) {
    const Api& api = (*groups)[i];
    fmt::format_to(std::back_inserter(overview),
                   "<tr><td><a href=\"#a{}\">{}</a></td><td>{}</td><td>{}</td></tr>", i,
                   labels[i], descriptions[i], api.requests.size());
    fmt::format_to(std::back_inserter(navigation), "<b><a href=\"#a{}\">{}</a></b>\n", i,
                   labels[i]);
    for (const Listed& listed : api.requests) {
      ++number;
      fmt::format_to(std::back_inserter(navigation), "<a href=\"#r{}\"><small>{}</small> {}</a>\n",
                     number, text::html_escape(listed.method), text::html_escape(listed.name));
    }
  }
  std::string page;
  // The title is written twice, and an escaped character takes at most six bytes (&quot;), hence
  // twelve for each of its bytes.
  page.reserve(room_for(listing) + navigation.size() + overview.size() + kStyle.size() + 1024 +
               12 * title.size());
  page += "<!doctype html>\n";
  page += fmt::format("{}\n", storage::kDocsMarker);
  page += "<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width\">\n";
  // Everything is denied except the inline style, so even markup that slipped through unescaped
  // could run no script and load no picture.
  page += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
          "style-src 'unsafe-inline'\">\n";
  page += fmt::format("<title>{}</title>\n<style>{}</style>\n<nav>{}</nav>\n<main>\n<h1>{}</h1>\n",
                      text::html_escape(title), kStyle, navigation, text::html_escape(title));
  page += fmt::format("<table><tr><th>API</th><th>About</th><th>Requests</th></tr>{}</table>\n",
                      overview);
  const auto out = std::back_inserter(page);
  // Starts over so that the ids below match the links counted above.
  number = 0;
  for (std::size_t i = 0; i < groups->size(); ++i) {
    const Api& api = (*groups)[i];
    fmt::format_to(out, "<h2 id=\"a{}\">{}</h2>\n", i, labels[i]);
    if (!descriptions[i].empty()) fmt::format_to(out, "<p>{}</p>\n", descriptions[i]);
    for (const Listed& listed : api.requests) {
      ++number;
      // The lookup cannot miss: the groups were made from this same listing, so each of their
      // paths is in the map.
      const model::Request& shown = *by_path.at(listed.path);
      fmt::format_to(out, "<h3 id=\"r{}\">{}</h3>\n<pre>{} {}</pre>\n", number,
                     text::html_escape(shown.name), text::html_escape(shown.method),
                     text::html_escape(shown.url));
      page += block("Path variable", shown.path_vars);
      page += block("Header", shown.headers);
      if (shown.graphql) {
        fmt::format_to(out, "<p>Query</p><pre>{}</pre>\n", text::html_escape(shown.graphql->query));
      } else if (shown.body) {
        fmt::format_to(out, "<p>Body</p><pre>{}</pre>\n", text::html_escape(*shown.body));
      }
      // The body is cut before it is escaped. The other way round, the limit would count the
      // escapes and the cut could fall inside an entity such as &lt;.
      if (shown.example) {
        fmt::format_to(out, "<p>Example response: {}</p><pre>{}</pre>\n", shown.example->status,
                       text::html_escape(first_chars(shown.example->body, kExampleChars)));
      }
    }
  }
  page += "</main>\n";
  return page;
}

Result<std::string> site(const stdfs::path& folder, std::string_view title) {
  auto listing = read(folder);
  if (!listing) return fail(std::move(listing).error());
  return site(folder, *listing, title);
}

Result<stdfs::path> write_site(const stdfs::path& folder, const Listing& listing) {
  // Looks for the marker anywhere, since site puts it on the second line.
  auto file = target(folder, "api-docs.html", false);
  if (!file) return file;
  std::error_code error;
  const stdfs::path canonical = stdfs::canonical(folder, error);
  if (error) return fail(Error::io(error));
  auto page = site(folder, listing, title_of(canonical));
  // Folder settings that cannot be loaded end here, with the previous page still in place.
  if (!page) return fail(std::move(page).error());
  auto written = fs::write_atomic(*file, *page);
  if (!written) return fail(std::move(written).error());
  return *file;
}

Result<stdfs::path> write_site(const stdfs::path& folder) {
  auto listing = read(folder);
  if (!listing) return fail(std::move(listing).error());
  return write_site(folder, *listing);
}

// Follows the order of write and then write_site step by step, because which error is reported and
// which file has already changed depend on it.
Result<Pages> write_pages(const stdfs::path& folder, const Listing& listing) {
  auto markdown_file = target(folder, "API.md", true);
  if (!markdown_file) return fail(std::move(markdown_file).error());
  std::error_code error;
  const stdfs::path canonical = stdfs::canonical(folder, error);
  if (error) return fail(Error::io(error));
  const std::string title = title_of(canonical);
  // The Markdown text is made from the listing alone, so it is made on a second thread while
  // this one makes the page (which also reads the folders' settings): for a large collection
  // each text was a sixth of the command's time. Nothing is written before both are made, so
  // the files and the first failure are those of writing one page after the other; a page
  // whose text could not be made is only reported once the Markdown file is written.
  std::string markdown_text;
  // An exception leaving a thread's function would end the program, so it is kept here and thrown
  // again on the calling thread.
  std::exception_ptr escaped;
  // Writes markdown_text and escaped by reference; the calling thread must touch neither until the
  // join below.
  const auto make_markdown = [&] {
    try {
      markdown_text = markdown(listing, title);
    } catch (...) {
      escaped = std::current_exception();
    }
  };
  std::thread maker;
  try {
    maker = std::thread(make_markdown);
  } catch (const std::system_error&) {
    make_markdown();  // no thread to be had: made here, one after the other
  }
  auto page = site(folder, listing, title);
  // Not joinable when no thread could be started and the text was made in place.
  if (maker.joinable()) maker.join();
  if (escaped) std::rethrow_exception(escaped);
  if (auto written = fs::write_atomic(*markdown_file, markdown_text); !written) {
    return fail(std::move(written).error());
  }
  // Checked only now, as write_site would: if this file is refused, the new API.md stays written.
  auto site_file = target(folder, "api-docs.html", false);
  if (!site_file) return fail(std::move(site_file).error());
  // Comes after the target check because write_site also checks the file first; with both wrong,
  // the refusal is what gets reported.
  if (!page) return fail(std::move(page).error());
  if (auto written = fs::write_atomic(*site_file, *page); !written) {
    return fail(std::move(written).error());
  }
  return Pages{std::move(*markdown_file), std::move(*site_file)};
}

}  // namespace kestov::docs
