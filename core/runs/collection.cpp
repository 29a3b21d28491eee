#include "runs/collection.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/protocols.hpp"
#include "workspace/environments.hpp"
#include "workspace/folders.hpp"
#include "workspace/storage.hpp"

namespace kestov::runner {
namespace {

bool under(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/';
}

// The listing names files in UTF-8, with U+FFFD for bytes that are not; such a name opens no
// file, and "No such file or directory" would send the user looking for a missing file.
std::string load_error(std::string_view path, const Error& error) {
  const bool unnamed = error.kind() == Error::Kind::Io &&
                       error.code() == std::errc::no_such_file_or_directory &&
                       path.find("\uFFFD") != std::string_view::npos;
  if (!unnamed) return to_string(error);
  return fmt::format("{}: the file name is not valid UTF-8; rename the file", path);
}

Planned load(folders::Applier& root, std::string path) {
  auto request = storage::load_in(root.under(), path);
  if (!request) {
    std::string error = load_error(path, request.error());
    return {std::move(path), std::nullopt, std::move(error)};
  }
  auto applied = root.apply(path, *request);
  if (!applied) return {std::move(path), std::nullopt, to_string(applied.error())};
  return {std::move(path), std::move(*applied), {}};
}

std::uint32_t order_of(const Planned& planned) {
  return planned.request ? model::order_key(*planned.request) : UINT32_MAX;
}

Item item_of(const Planned& planned, Outcome outcome, std::uint64_t iteration) {
  Item item;
  item.path = planned.path;
  if (planned.request) {
    item.name = planned.request->name;
    item.method = planned.request->method;
  } else {
    item.name = planned.path;
  }
  item.passed = outcome.passed();
  item.tests = std::move(outcome.tests);
  item.logs = std::move(outcome.logs);
  item.error = std::move(outcome.error);
  item.iteration = iteration;
  if (outcome.response) {
    item.time_ms = outcome.response->time_ms;
    item.status = outcome.response->status;
  }
  return item;  // the response, body and all, goes with `outcome`
}

// Every keychain value the run may use, known to the mask before the first item is shown: an
// item shown as it ends can quote a value (typed into a file, or echoed by a server) that only
// a later request reads, and the terminal must never show what the reports hide.
void reveal_environment(Session& session) {
  if (!session.environment || session.secrets == nullptr) return;
  const auto& [root, name] = *session.environment;
  auto values = environments::secret_values(
      root, name, [&session](std::string_view key) { return supplies(session, key); },
      *session.secrets);
  // A store that cannot be read here reveals nothing later either: a request that needs a
  // secret then fails with the store's error.
  if (!values) return;
  for (std::string& value : *values) reveal(session, std::move(value));
}

}  // namespace

Result<std::vector<Planned>> plan(const std::filesystem::path& root,
                                  std::optional<std::string_view> folder) {
  std::string prefix;
  if (folder) {
    prefix = *folder;
    while (prefix.ends_with('/')) prefix.pop_back();
    auto inside = storage::inside(root, prefix);
    if (!inside) return fail(std::move(inside).error());
  }
  auto files = storage::files(root);
  if (!files) return fail(std::move(files).error());
  std::vector<Planned> planned;
  // One pass: each folder's settings read once, each folder on the way examined once.
  folders::Applier settings(root);
  for (auto& path : *files) {
    if (folder && !under(path, prefix)) continue;
    if (!storage::plain(path)) continue;  // a hidden file, which the listing leaves out too
    auto one = load(settings, std::move(path));
    if (one.request && !protocols::allows(*one.request, &protocols::Protocol::in_runs)) continue;
    planned.push_back(std::move(one));
  }
  const auto before = [](const Planned& a, const Planned& b) {
    const auto ka = order_of(a);
    const auto kb = order_of(b);
    if (ka != kb) return ka < kb;
    return a.path < b.path;
  };
  // The listing is in path order, so a collection without `seq` is in run order already:
  // sorting would only move every request twice through a buffer made for it.
  if (!std::is_sorted(planned.begin(), planned.end(), before)) {
    std::stable_sort(planned.begin(), planned.end(), before);
  }
  return planned;
}

boost::asio::awaitable<Result<Report>> run_collection(Session& session,
                                                      std::filesystem::path root,
                                                      std::optional<std::string> folder,
                                                      const std::vector<data::Row>& rows,
                                                      bool bail, const Progress& progress) {
  auto planned = plan(root, folder);
  if (!planned) co_return fail(std::move(planned).error());
  reveal_environment(session);
  const std::uint64_t count = rows.empty() ? 1 : rows.size();
  Report report;
  for (std::uint64_t index = 0; index < count; ++index) {
    // Made once per row, not per request: scripts see the row as one JSON object.
    const nlohmann::json row =
        rows.empty() ? nlohmann::json::object() : nlohmann::json(rows[index]);
    for (const Planned& one : *planned) {
      Outcome outcome;
      if (one.request) {
        outcome = co_await execute(session, *one.request, row, index, count);
      } else {
        outcome.error = one.error;
      }
      report.push(item_of(one, std::move(outcome), index));
      if (progress) {
        if (session.revealed.empty()) {
          progress(report.items.back());
        } else {
          Item shown = report.items.back();
          mask(shown, session);
          progress(shown);
        }
      }
      if (bail && !report.items.back().passed) break;
    }
    if (bail && !report.items.empty() && !report.items.back().passed) break;
  }
  // Masked once the run is over: a value read by a later request may show in an earlier text.
  mask(report, session);
  co_return report;
}

}  // namespace kestov::runner
