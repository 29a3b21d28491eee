#include "desktop/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/json.hpp"

namespace kestov::desktop {
namespace asio = boost::asio;
namespace {

// Each task owns its call; the body's coroutine frame owns the arguments.
asio::awaitable<void> run_task(Context& context, TaskBody body, Call call) {
  Result<Json> result = fail(Error::message("the command ended without an answer"));
  try {
    result = co_await body(context, Args(call.name, std::move(call.args), std::move(call.tree)));
  } catch (const std::exception& failure) {
    // Bodies report failures as values; an escaped exception still answers, as one line.
    result = fail(Error::message(failure.what()));
  }
  call.respond(answer(result));
}

}  // namespace

const Command* find(std::string_view name) {
  auto rows = table();
  auto row = std::find_if(rows.begin(), rows.end(),
                          [name](const Command& command) { return command.name == name; });
  return row == rows.end() ? nullptr : &*row;
}

bool dispatch(Context& context, Call call) {
  const Command* command = find(call.name);
  if (!command) return false;
  if (command->sync) {
    Args args(call.name, std::move(call.args), std::move(call.tree));
    Result<Json> result = fail(Error::message("the command ended without an answer"));
    try {
      result = command->sync(context, args);
    } catch (const std::exception& failure) {
      result = fail(Error::message(failure.what()));
    }
    call.respond(answer(result));
    return true;
  }
  // The arguments are decoded inside the task, so even a bad call returns at once.
  asio::co_spawn(context.runtime, run_task(context, command->task, std::move(call)),
                 asio::detached);
  return true;
}

std::optional<tree::Node> args_tree(std::string_view message) {
  auto read = json::parse(message);
  if (!read || !read->is_mapping()) return std::nullopt;
  std::optional<tree::Node> out;
  for (tree::Entry& entry : read->entries) {
    if (entry.key.text == "args") out = std::move(entry.value);  // the last, as for `args`
  }
  return out;
}

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string error_text(const Error& error) { return to_string(error); }

Answer answer(const Result<Json>& result) {
  if (result) return {true, json::dump(*result)};
  return {false, json::dump(Json(error_text(result.error())))};
}

}  // namespace kestov::desktop
