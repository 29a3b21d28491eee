#pragma once
// The collection run: every saved request under a folder, once per data row, through one
// session, as a report. Part of the runner; the command line's `test` and `monitor` and the
// desktop's collection run all go through it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "runs/data.hpp"
#include "runs/runner.hpp"

namespace kestov::runner {

// The request files a run executes, in run order: by `seq` (none counts as the largest), then
// by path. A file that failed to load keeps its error and runs as a failed item.
struct Planned {
  std::string path;                       // relative to the root, "/"-separated
  std::optional<model::Request> request;  // with its folders' settings applied
  std::string error;                      // the load error's text when `request` is empty
};

// The request files below `folder` (root-relative, or the whole collection when none), loaded
// and ordered; requests of method "WS" are left out. Fails when `folder` escapes the root or
// the collection cannot be listed.
[[nodiscard]] Result<std::vector<Planned>> plan(const std::filesystem::path& root,
                                                std::optional<std::string_view> folder);

// Told of each item of a collection run as soon as it is done, in run order.
using Progress = std::function<void(const Item&)>;

// Runs the planned requests once per row (rows outer; one empty row without any), each
// outcome an item of the report. With `bail` the first item that does not pass ends the run.
// Each item keeps what the report shows and never a response body. `progress`, when given,
// sees each item as it is done, masked with every secret-store value of the selected
// environment and the values revealed so far; the report's items are masked again at the end
// with every value the run revealed.
[[nodiscard]] boost::asio::awaitable<Result<Report>> run_collection(
    Session& session, std::filesystem::path root, std::optional<std::string> folder,
    const std::vector<data::Row>& rows, bool bail, const Progress& progress = {});

}  // namespace kestov::runner
