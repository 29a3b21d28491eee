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
  auto given = args.read(arg::text("dir"), arg::optional_text("folder"), run_context,
                         arg::optional_text("dataFile"), approved);
  if (!given) co_return fail(std::move(given).error());
  auto& [dir, folder, send, data_file, keys] = *given;
  send.dir = dir;

  std::vector<data::Row> rows;
  if (data_file) {
    auto loaded = data::load(*data_file);
    if (!loaded) co_return fail(std::move(loaded).error());
    rows = std::move(*loaded);
  }
  auto session = folder_session(context, send, std::move(keys));
  if (!session) co_return fail(std::move(session).error());
  auto report = co_await runner::run_collection(*session, dir, std::move(folder), rows, false);
  if (!report) co_return fail(std::move(report).error());
  // The requests have been sent: the report is kept even when the cookie file is not.
  co_return records::run_answer(*report, session->changes, unsaved_jar(context, send.dir));
}

Result<Json> write_report(Context&, Args& args) {
  auto given = args.read(arg::text("file"), arg::required("report", records::report_from));
  if (!given) return fail(std::move(given).error());
  const auto& [file, report] = *given;
  const bool junit = file.size() > 3 && file.ends_with(".xml");
  const std::string text = junit ? report::junit(report) : report::html(report);
  auto written = fs::write_atomic(file, text);
  // The user picked the path in a save dialog, so the system's own words say what is wrong.
  if (!written) return fail(Error::message(written.error().payload()));
  return Json(nullptr);
}

}  // namespace kestov::desktop::runs
