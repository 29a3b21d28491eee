#include "desktop/live.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/decode.hpp"
#include "desktop/blocking.hpp"
#include "desktop/records.hpp"
#include "desktop/state.hpp"
#include "team/cloud.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop {
namespace {

namespace asio = boost::asio;
namespace client = kestov::live::client;
using Event = client::Event;

constexpr std::string_view kNotSignedIn =
    "not signed in to this server: open Account, or enter your token";
constexpr std::string_view kNotConnected = "not connected";

// Which folder a sync writes: the resolved path, so two spellings of one folder share a turn.
std::string folder_key(const std::string& dir) {
  std::error_code code;
  auto canonical = std::filesystem::canonical(dir, code);
  return code ? dir : canonical.string();
}

// The token of a team's sync address: the account token of the team server whose sync
// address this is, character for character. Absent when the address is no such address.
Result<std::optional<std::string>> team_token(secrets::SecretStore& store,
                                              const std::string& address) {
  const std::size_t cut = address.find("/sync/");
  if (cut == std::string::npos) return std::nullopt;
  const std::string before = address.substr(0, cut);
  const std::string team = address.substr(cut + 6);
  if (before.size() < 2 || !before.starts_with("ws")) return std::nullopt;
  auto server = cloud::check_url("http" + before.substr(2));
  if (!server) return fail(std::move(server).error());
  auto built = cloud::sync_url(*server, team);
  if (!built) return fail(std::move(built).error());
  if (*built != address) return std::nullopt;
  return store.get(cloud::token_account(*server));
}

Result<std::string> token_for(secrets::SecretStore& store, const std::string& address,
                              const std::string& dir) {
  auto member = store.get(live::live_account(address, dir));
  if (!member) return fail(std::move(member).error());
  if (*member) return std::move(**member);
  auto team = team_token(store, address);
  if (!team) return fail(std::move(team).error());
  if (*team) return std::move(**team);
  return fail(Error::message(std::string(kNotSignedIn)));
}

// The one sync of a `live_start`, on its own thread: the core loop with an event sink that
// emits "live" events for `id`. Its channel is closed when the loop ends, so later actions
// answer "not connected".
void live_task(Host& host, std::string id, std::string address, std::string token,
               std::string dir, client::Commands channel, client::Timing timing) {
  // A sync replaced while it waited for its turn has nothing left to do.
  if (!channel.closed()) {
    client::run(address, token, dir, channel,
                [&](const Event& event) { host.emit("live", live_event(id, event)); }, timing);
  }
  channel.close();
}

// Every action of a running sync: reads `id`, then the command `make` (Result<client::Command>
// (Args&)) builds of the other arguments, and hands it to the sync of that id, waiting for
// room in its channel off the runtime's threads. The one place the actions meet g++ 12: the
// command reaches the coroutine frame as a named value, never as a braced temporary handed to
// a coroutine by value, which g++ 12 miscompiles; and the job is awaited as a named object,
// since g++ 12 mishandles temporaries inside an awaited expression.
template <class Make>
Body forward(Context& context, Args args, Make make) {
  auto id = args.text("id");
  if (!id) co_return fail(std::move(id).error());
  auto command = make(args);
  if (!command) co_return fail(std::move(command).error());
  std::shared_ptr<LiveCommands> commands;
  {
    std::lock_guard guard(context.state.live.lock);
    if (context.state.live.session && context.state.live.session->id == *id) {
      commands = context.state.live.session->commands;
    }
  }
  if (!commands) co_return fail(Error::message(std::string(kNotConnected)));
  auto work = [commands = std::move(commands), command = std::move(*command)]() mutable {
    return commands->channel().push(std::move(command));
  };
  auto job = on_blocking_pool(std::move(work));
  const bool sent = co_await std::move(job);
  if (!sent) co_return fail(Error::message(std::string(kNotConnected)));
  co_return Json(nullptr);
}

Result<std::uint64_t> number(const tree::Node& node) { return decode::u64(node); }

}  // namespace

void LiveTasks::start(const std::string& folder, std::function<void()> work) {
  std::lock_guard guard(mutex_);
  // Threads that have ended are joined here, so the list stays as long as the running ones.
  std::erase_if(tasks_, [](Task& task) {
    if (!*task.ended) return false;
    task.thread.join();
    return true;
  });
  const std::uint64_t turn = turns_[folder].first++;
  auto ended = std::make_shared<bool>(false);
  std::thread thread([this, folder, turn, ended, work = std::move(work)] {
    {
      std::unique_lock lock(mutex_);
      turn_.wait(lock, [&] { return turns_[folder].second == turn; });
    }
    work();
    {
      std::lock_guard lock(mutex_);
      auto& [next, now] = turns_[folder];
      ++now;
      if (now == next) turns_.erase(folder);
      *ended = true;
    }
    turn_.notify_all();
  });
  tasks_.push_back({std::move(thread), std::move(ended)});
}

void LiveTasks::join() {
  std::vector<Task> tasks;
  {
    std::lock_guard guard(mutex_);
    tasks.swap(tasks_);
  }
  for (Task& task : tasks) task.thread.join();
}

std::shared_ptr<LiveTasks> live_tasks(Live& live) {
  std::lock_guard guard(live.lock);
  if (!live.tasks) live.tasks = std::make_shared<LiveTasks>();
  return live.tasks;
}

void end_live(Live& live) {
  std::optional<LiveSession> stopped;
  std::shared_ptr<LiveTasks> tasks;
  {
    std::lock_guard guard(live.lock);
    stopped = std::exchange(live.session, std::nullopt);
    tasks = live.tasks;
  }
  stopped.reset();
  if (tasks) tasks->join();
}

std::string live_event(std::string_view id, const Event& event) {
  return records::live_event(id, event).dump();
}

namespace live {

Body live_set_token(Context& context, Args args) {
  auto given = args.read(arg::text("url"), arg::text("dir"), arg::text("token"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [url, dir, token] = *given;
  auto address = client::check_url(url);
  if (!address) co_return fail(std::move(address).error());
  if (!token.empty()) {
    auto stored = context.secrets.set(live_account(*address, dir), token);
    if (!stored) co_return fail(std::move(stored).error());
  }
  co_return Json(*address);
}

Body live_forget(Context& context, Args args) {
  auto given = args.read(arg::text("url"), arg::text("dir"));
  if (!given) co_return fail(std::move(given).error());
  const auto& [url, dir] = *given;
  // The address as received: the interface passes back what `live_set_token` answered.
  auto removed = context.secrets.remove(live_account(url, dir));
  if (!removed) co_return fail(std::move(removed).error());
  co_return Json(nullptr);
}

Body live_start(Context& context, Args args) {
  auto given = args.read(arg::text("id"), arg::text("url"), arg::text("dir"));
  if (!given) co_return fail(std::move(given).error());
  auto& [id, url, dir] = *given;
  auto address = client::check_url(url);
  if (!address) co_return fail(std::move(address).error());
  auto token = token_for(context.secrets, *address, dir);
  if (!token) co_return fail(std::move(token).error());

  client::Commands channel;
  auto tasks = live_tasks(context.state.live);
  std::optional<LiveSession> replaced;
  {
    std::lock_guard guard(context.state.live.lock);
    replaced = std::exchange(context.state.live.session,
                             LiveSession{id, std::make_shared<LiveCommands>(channel)});
  }
  // Dropped outside the lock: closing the old channel wakes its senders.
  replaced.reset();
  tasks->start(folder_key(dir),
               [&host = context.host, id = std::move(id), address = std::move(*address),
                token = std::move(*token), dir = std::move(dir), channel,
                timing = tasks->timing]() mutable {
                 live_task(host, std::move(id), std::move(address), std::move(token),
                           std::move(dir), std::move(channel), timing);
               });
  co_return Json(nullptr);
}

Body live_open(Context& context, Args args) {
  return forward(context, std::move(args), [](Args& args) -> Result<client::Command> {
    auto path = args.optional_text("path");
    if (!path) return fail(std::move(path).error());
    return client::Command{client::Command::Open{std::move(*path)}};
  });
}

Body live_comment(Context& context, Args args) {
  return forward(context, std::move(args), [](Args& args) -> Result<client::Command> {
    auto given = args.read(arg::text("path"), arg::text("comment"));
    if (!given) return fail(std::move(given).error());
    auto& [path, comment] = *given;
    return client::Command{client::Command::Comment{std::move(path), std::move(comment)}};
  });
}

Body live_history(Context& context, Args args) {
  return forward(context, std::move(args), [](Args& args) -> Result<client::Command> {
    auto path = args.optional_text("path");
    if (!path) return fail(std::move(path).error());
    return client::Command{client::Command::History{std::move(*path)}};
  });
}

Body live_restore(Context& context, Args args) {
  return forward(context, std::move(args), [](Args& args) -> Result<client::Command> {
    auto rev = args.required("rev", number);
    if (!rev) return fail(std::move(rev).error());
    return client::Command{client::Command::Restore{*rev}};
  });
}

Body live_uncomment(Context& context, Args args) {
  return forward(context, std::move(args), [](Args& args) -> Result<client::Command> {
    auto comment = args.required("comment", number);
    if (!comment) return fail(std::move(comment).error());
    return client::Command{client::Command::Uncomment{*comment}};
  });
}

Result<Json> live_stop(Context& context, Args& args) {
  auto id = args.text("id");
  if (!id) return fail(std::move(id).error());
  std::optional<LiveSession> stopped;
  {
    std::lock_guard guard(context.state.live.lock);
    if (context.state.live.session && context.state.live.session->id == *id) {
      stopped = std::exchange(context.state.live.session, std::nullopt);
    }
  }
  return Json(nullptr);
}

std::string live_account(std::string_view url, std::string_view dir) {
  std::string folder(dir);
  std::error_code code;
  // An empty text would resolve to the working folder; it names no folder, so it stays.
  if (!dir.empty()) {
    auto canonical = std::filesystem::canonical(std::filesystem::path(folder), code);
    if (!code) folder = canonical.string();
  }
  std::string account = "live\n";
  account.append(url).append("\n").append(folder);
  return account;
}

}  // namespace live
}  // namespace kestov::desktop
