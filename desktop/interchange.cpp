/*
 * Moves collections, single requests and OpenAPI text between the window and the core's format
 * code. The imports that bring in a collection all end in `save_import`, which stores secrets,
 * writes the request files and builds the summary; an imported environment is saved on its own
 * path. The remaining commands read their arguments, make one or two core calls and answer text, a
 * record, warnings or null. Each step's failure ends the command at once with that error.
 */
#include "desktop/interchange.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "interchange/curl.hpp"
#include "interchange/curl_paste.hpp"
#include "interchange/exporters.hpp"
#include "interchange/importers.hpp"
#include "interchange/literals.hpp"
#include "interchange/openapi.hpp"
#include "interchange/postman.hpp"
#include "interchange/snippets.hpp"
#include "interchange/source.hpp"
#include "model/collection.hpp"
#include "model/request.hpp"
#include "workspace/environments.hpp"
#include "workspace/storage.hpp"

namespace kestov::desktop::interchange {
namespace {

// A file the user picked is reported as the system words its failure, without the core's
// "io error: " prefix.
Error unprefixed(const Error& error) { return Error::message(error.payload()); }

using Importer = Result<model::Collection> (*)(std::string_view text);

// These two wrappers give the format importers the one signature `Importer` names, so
// `import_with` can take either as a plain function pointer.
Result<model::Collection> from_postman(std::string_view text) { return postman::import(text); }
Result<model::Collection> from_openapi(std::string_view text) { return openapi::import(text); }

// The shared path of the two single-format imports: read the file, parse it, make the names safe,
// then save. Only the error of reading the file loses its prefix; a parse error or a save error is
// passed on as it came. Nothing is written until the whole text has been parsed, so a file that
// does not parse leaves `dir` untouched.
Result<Json> import_with(Context& context, Args& args, Importer importer) {
  auto given = args.read(arg::text("file"), arg::text("dir"));
  if (!given) return fail(std::move(given).error());
  const auto& [file, dir] = *given;
  auto text = source::read_text(file);
  if (!text) return fail(unprefixed(text.error()));
  auto collection = importer(*text);
  if (!collection) return fail(std::move(collection).error());
  // The names the command-line import would write, with a warning for each unsafe one.
  importers::safe_names(*collection);
  auto summary = save_import(context, std::move(*collection), dir);
  if (!summary) return fail(std::move(summary).error());
  return records::to_json(*summary);
}

}  // namespace

// Takes the collection by value because it is changed and then taken apart for the summary. The
// names must already be safe, as nothing here checks them again.
Result<records::ImportSummary> save_import(Context& context, model::Collection collection,
                                           const std::filesystem::path& dir) {
  // Before any request file, so a secret store that cannot be reached leaves nothing behind.
  auto kept = literals::keep(dir, collection, context.secrets);
  if (!kept) return fail(std::move(kept).error());
  auto written = storage::save_collection(collection, dir);
  if (!written) return fail(std::move(written).error());
  // `kept` holds an optional inside a result: the check above caught failure, and this one asks
  // whether any secrets were moved. With a count of 3 the user gets one warning that starts "3
  // secret values went to", not three.
  if (*kept) {
    collection.warnings.push_back(
        fmt::format("{} secret values went to this machine's keychain, in the environment `{}`",
                    (*kept)->count, (*kept)->environment));
  }
  // The collection is emptied into the summary, so the warning above has to be added before this
  // point. The number reported is the size of what `save_collection` returned.
  return records::ImportSummary{std::move(collection.name), written->size(),
                                std::move(collection.variables),
                                std::move(collection.warnings)};
}

Result<Json> import_postman(Context& context, Args& args) {
  return import_with(context, args, &from_postman);
}

Result<Json> import_openapi(Context& context, Args& args) {
  return import_with(context, args, &from_openapi);
}

// Unlike `import_with`, this is a coroutine and owns its `args`. It needs no call to `safe_names`,
// since `importers::read` has done that work.
boost::asio::awaitable<Result<Json>> import_any(Context& context, Args args) {
  auto given = args.read(arg::text("file"), arg::text("dir"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [file, dir] = *given;
  // Recognised as `kestov import` recognises it: a Bruno folder, a curl command, or a file of
  // any other format, with the names already made safe.
  auto imported = importers::read(file);
  if (!imported) co_return fail(std::move(imported).error());
  // The read gives either an environment or a collection, and an environment has no requests to
  // write. One named `staging` is saved through `environments::save` and answers the name
  // `staging`, a count of 0, and empty variables and warnings.
  if (auto* environment = std::get_if<environments::EnvFile>(&*imported)) {
    auto saved = environments::save(dir, *environment, std::nullopt, context.secrets);
    if (!saved) co_return fail(std::move(saved).error());
    co_return records::to_json(records::ImportSummary{environment->name, 0, {}, {}});
  }
  // Reached only when no environment was found. `std::get` would throw if the value held were not
  // a collection, so a new kind of import needs its own branch above this line.
  auto summary =
      save_import(context, std::move(std::get<model::Collection>(*imported)), dir);
  if (!summary) co_return fail(std::move(summary).error());
  co_return records::to_json(*summary);
}

Result<Json> export_postman(Context&, Args& args) {
  auto given = args.read(arg::text("dir"), arg::text("file"));
  if (!given) return fail(std::move(given).error());
  const auto& [dir, file] = *given;
  // Success answers the list of warnings, which the interface has to read even though the export
  // went through.
  auto warnings = exporters::postman(dir, file);
  if (!warnings) return fail(std::move(warnings).error());
  return Json(*warnings);
}

Result<Json> import_curl(Context&, Args& args) {
  auto command = args.text("command");
  if (!command) return fail(std::move(command).error());
  auto draft = curl_paste::import(*command);
  if (!draft) return fail(std::move(draft).error());
  return records::to_json(*draft);
}

Result<Json> export_curl(Context&, Args& args) {
  auto request = args.request("request");
  if (!request) return fail(std::move(request).error());
  // Once the request has been read there is no failure to report: the command text is answered
  // directly.
  return Json(curl::export_command(*request));
}

Result<Json> code(Context&, Args& args) {
  auto given = args.read(arg::request("request"), arg::text("language"));
  if (!given) return fail(std::move(given).error());
  const auto& [request, language] = *given;
  // The language is passed on as plain text, and a failure to generate comes back as the command's
  // error.
  auto text = snippets::generate(request, language);
  if (!text) return fail(std::move(text).error());
  return Json(std::move(*text));
}

Result<Json> openapi_check(Context&, Args& args) {
  auto source = args.text("source");
  if (!source) return fail(std::move(source).error());
  // What the check finds is the answer itself, not a failed command. The only error here is an
  // argument that cannot be read.
  return records::to_json(openapi::check(*source));
}

Result<Json> openapi_read(Context&, Args& args) {
  auto file = args.text("file");
  if (!file) return fail(std::move(file).error());
  // The path is checked before the disk is touched, and the read uses the path the check returned,
  // not the raw argument.
  auto checked = openapi::check_path(*file);
  if (!checked) return fail(std::move(checked).error());
  // The size cap and encodings of an import, since the editor's text may be imported next.
  auto text = source::read_text(*checked);
  if (!text) return fail(unprefixed(text.error()));
  return Json(std::move(*text));
}

Result<Json> openapi_write(Context&, Args& args) {
  auto given = args.read(arg::text("file"), arg::text("source"));
  if (!given) return fail(std::move(given).error());
  const auto& [file, source] = *given;
  // The same check as in `openapi_read`, again before any disk access, so a refused name never
  // reaches the write.
  auto checked = openapi::check_path(file);
  if (!checked) return fail(std::move(checked).error());
  // Whole or not at all: a failed write keeps the file the user had.
  auto written = fs::write_atomic(*checked, source);
  if (!written) return fail(unprefixed(written.error()));
  return Json(nullptr);
}

Result<Json> openapi_from_folder(Context&, Args& args) {
  auto dir = args.text("dir");
  if (!dir) return fail(std::move(dir).error());
  // The generated text is only answered, not written; saving it is a separate `openapi_write`.
  auto text = openapi::from_folder(*dir);
  if (!text) return fail(std::move(text).error());
  return Json(std::move(*text));
}

}  // namespace kestov::desktop::interchange
