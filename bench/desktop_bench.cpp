// The desktop's sending commands through the dispatcher, timed as the window would run them
// (task bodies on the shared runtime, one call answered before the next starts):
//   desktop_bench send URL COUNT   COUNT sequential send_request calls of one GET with two tests
//   desktop_bench run DIR          one run_collection of the collection at DIR
//   desktop_bench echo URL COUNT BYTES
//                                  one WebSocket session (ws_connect) to the echo server at URL:
//                                  COUNT ws_send calls of BYTES-byte texts, timed until the last
//                                  echo has reached the host as a "ws" event
// Each prints "seconds requests_per_second" (for echo: messages per second) on one line. Cookie files go to a scratch data
// folder that is removed at the end; secrets are kept in memory.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/state.hpp"
#include "workspace/secrets.hpp"

namespace {
namespace stdfs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Counts the "in" events of sessions, as the window's page would see them arrive.
class BenchHost final : public kestov::desktop::Host {
 public:
  explicit BenchHost(stdfs::path data) : data_(std::move(data)) {}
  void emit(std::string_view event, std::string payload) override {
    if (event != "ws") return;
    // Read as the page's listener would without parsing: the payload is compact, and quotes
    // inside the texts are escaped, so these members cannot be mimicked by a message.
    std::lock_guard lock(mutex_);
    if (payload.find(R"("kind":"in")") != std::string::npos) ++received_;
    if (payload.ends_with(R"("last":true})")) ended_ = true;
    changed_.notify_all();
  }
  kestov::Result<stdfs::path> data_dir() override { return data_; }
  std::optional<stdfs::path> executable() override { return std::nullopt; }

  // Waits until `count` messages came in; false when the session ended first.
  bool wait_received(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return received_ >= count || ended_; });
    return received_ >= count;
  }

 private:
  stdfs::path data_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t received_ = 0;
  bool ended_ = false;
};

// One call to its answer; exits on a failed call, since a figure over errors means nothing.
json invoke(kestov::desktop::Context& context, const std::string& name, json args) {
  std::promise<kestov::desktop::Answer> answered;
  auto answer = answered.get_future();
  kestov::desktop::dispatch(
      context, {name, kestov::json::from_value(args),
                [&](kestov::desktop::Answer a) { answered.set_value(a); }});
  const kestov::desktop::Answer got = answer.get();
  if (!got.ok) {
    std::fprintf(stderr, "error: %s answered %s\n", name.c_str(), got.json.c_str());
    std::exit(1);
  }
  return json::parse(got.json);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "send" && argc == 4) || (mode == "run" && argc == 3) ||
        (mode == "echo" && argc == 5))) {
    std::fprintf(stderr, "usage: desktop_bench send URL COUNT | desktop_bench run DIR | "
                         "desktop_bench echo URL COUNT BYTES\n");
    return 2;
  }
  const stdfs::path data = stdfs::temp_directory_path() / fmt::format("kestov-desktop-bench-{}", getpid());
  kestov::Runtime runtime;
  BenchHost host(data);
  kestov::desktop::State state;
  kestov::secrets::MemoryStore store;
  kestov::desktop::Context context{state, host, store, runtime.context(), &runtime.lane()};

  const json context_args{{"globals", json::object()}, {"changes", json::object()},
                          {"approved", json::array()}};
  std::uint64_t requests = 0;
  auto started = Clock::now();
  if (mode == "echo") {
    const std::uint64_t count = std::stoull(argv[3]);
    json args = context_args;
    args["id"] = "echo";
    args["dir"] = nullptr;
    args["env"] = nullptr;
    args["request"] = {{"name", "Echo"}, {"method", "WS"}, {"url", argv[2]}};
    invoke(context, "ws_connect", args);
    const json message{{"id", "echo"},
                       {"message", std::string(std::stoull(argv[4]), 'x')},
                       {"encoding", "text"}};
    started = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) invoke(context, "ws_send", message);
    if (!host.wait_received(count)) {
      std::fprintf(stderr, "error: the session ended before every echo came back\n");
      return 1;
    }
    requests = count;
  } else if (mode == "send") {
    const std::uint64_t count = std::stoull(argv[3]);
    json args = context_args;
    args["dir"] = data.string();
    args["request"] = {
        {"name", "Health"}, {"method", "GET"}, {"url", argv[2]},
        {"tests", "pm.test(\"status is 200\", () => pm.response.to.have.status(200));\n"
                  "pm.test(\"says ok\", () => pm.expect(pm.response.json().status).to.eql(\"ok\"));\n"}};
    for (std::uint64_t i = 0; i < count; ++i) {
      const json answer = invoke(context, "send_request", args);
      if (!answer["outcome"]["error"].is_null()) {
        std::fprintf(stderr, "error: %s\n", answer["outcome"]["error"].dump().c_str());
        return 1;
      }
    }
    requests = count;
  } else {
    json args = context_args;
    args["dir"] = argv[2];
    const json answer = invoke(context, "run_collection", args);
    requests = answer["report"]["items"].size();
    if (answer["report"]["failed"] != 0) std::fprintf(stderr, "warning: failed items\n");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  fmt::print("{:.3f} {:.0f}\n", seconds, requests / seconds);
  if (mode == "echo") invoke(context, "ws_close", {{"id", "echo"}});
  runtime.stop();
  std::error_code ignored;
  stdfs::remove_all(data, ignored);
  return 0;
}
