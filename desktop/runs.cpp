#include "desktop/runs.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "desktop/context.hpp"
#include "desktop/jars.hpp"
#include "desktop/records.hpp"
#include "runs/collection.hpp"
#include "runs/data.hpp"
#include "runs/report.hpp"

namespace kestov::desktop::runs {
namespace asio = boost::asio;

asio::awaitable<Result<Json>> run_collection(Context& context, Args args) {
  auto dir = args.text("dir");
  if (!dir) co_return fail(std::move(dir).error());
  auto folder = args.optional_text("folder");
  if (!folder) co_return fail(std::move(folder).error());
  auto send = run_context(args, *dir);
  if (!send) co_return fail(std::move(send).error());
  auto data_file = args.optional_text("dataFile");
  if (!data_file) co_return fail(std::move(data_file).error());
  auto keys = approved(args);
  if (!keys) co_return fail(std::move(keys).error());

  std::vector<data::Row> rows;
  if (*data_file) {
    auto loaded = data::load(**data_file);
    if (!loaded) co_return fail(std::move(loaded).error());
    rows = std::move(*loaded);
  }
  auto session = folder_session(context, *send, std::move(*keys));
  if (!session) co_return fail(std::move(session).error());
  auto report = co_await runner::run_collection(*session, *dir, std::move(*folder), rows, false);
  if (!report) co_return fail(std::move(report).error());
  Json out{{"report", records::to_json(*report)}, {"changes", records::to_json(session->changes)}};
  // The requests have been sent: the report is kept even when the cookie file is not.
  if (auto saved = save_jar(context, send->dir); !saved) out["error"] = error_text(saved.error());
  co_return out;
}

Result<Json> write_report(Context&, Args& args) {
  auto file = args.text("file");
  if (!file) return fail(std::move(file).error());
  auto report = args.required("report", records::report_from);
  if (!report) return fail(std::move(report).error());
  const bool junit = file->size() > 3 && file->ends_with(".xml");
  const std::string text = junit ? report::junit(*report) : report::html(*report);
  auto written = fs::write_atomic(*file, text);
  // The user picked the path in a save dialog, so the system's own words say what is wrong.
  if (!written) return fail(Error::message(written.error().payload()));
  return Json(nullptr);
}

}  // namespace kestov::desktop::runs
