#pragma once
// A dispatcher context whose runtime keeps running on two threads of its own, for commands
// that start sessions living past their answer: calls wait (bounded) for their answer, and
// a recorder keeps every event in the order the host was given it.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/state.hpp"
#include "support/scratch.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop::testing {

// Bounds that only stop a fault; a working call or session is far quicker.
inline constexpr std::chrono::seconds kAnswerBound{30};
inline constexpr std::chrono::seconds kEventBound{30};

class LiveDesk : public ::testing::Test, public Host {
 protected:
  // One recorded "ws" (or other) event.
  struct Recorded {
    std::string event;
    nlohmann::json payload;
  };

  void SetUp() override {
    folder_ = kestov::testing::test_folder();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { runtime_.run(); });
  }
  void TearDown() override {
    // Sessions still open end with the runtime; nothing of them is checked past this point.
    work_.reset();
    runtime_.stop();
    for (auto& thread : threads_) thread.join();
    // Registry entries hold channels of the runtime: they go while it still exists.
    state_.sockets.sessions.clear();
    std::filesystem::remove_all(folder_);
  }

  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    recorded_.push_back({std::string(event), nlohmann::json::parse(payload)});
    changed_.notify_all();
  }
  Result<std::filesystem::path> data_dir() override { return folder_ / "data"; }
  std::optional<std::filesystem::path> executable() override { return std::nullopt; }

  // The call's answer, waited for at most kAnswerBound.
  Answer call(std::string_view name, nlohmann::json args) {
    auto answered = start(name, std::move(args));
    if (answered.wait_for(kAnswerBound) != std::future_status::ready) {
      return {false, "no answer in time"};
    }
    return answered.get();
  }
  // Starts a call and leaves its answer for later.
  std::shared_future<Answer> start(std::string_view name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    std::shared_future<Answer> future = promise->get_future().share();
    const bool handled = dispatch(
        context_, {std::string(name), json::from_value(args), [promise](Answer a) { promise->set_value(a); }});
    if (!handled) promise->set_value({false, "not handled"});
    return future;
  }

  // The [kind, text] pairs of session `id` so far.
  std::vector<std::pair<std::string, std::string>> events(std::string_view id) {
    std::lock_guard lock(mutex_);
    return events_locked(id);
  }
  // Waits until session `id` has its last event, then answers them all.
  std::vector<std::pair<std::string, std::string>> wait_events(std::string_view id) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kEventBound, [&] { return ended_locked(id); });
    return events_locked(id);
  }
  // Waits until the id has `count` events, then answers them all. Only the count ends the
  // wait: a session replaced under the same id reports its end before the new one's events.
  std::vector<std::pair<std::string, std::string>> wait_events(std::string_view id,
                                                               std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kEventBound, [&] { return events_locked(id).size() >= count; });
    return events_locked(id);
  }
  // Whether the session's last event says so, and no event came after it.
  bool ended_cleanly(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::vector<bool> lasts;
    for (const auto& r : recorded_) {
      if (r.event == "ws" && r.payload["id"] == id) lasts.push_back(r.payload["last"].get<bool>());
    }
    for (std::size_t i = 0; i + 1 < lasts.size(); ++i) {
      if (lasts[i]) return false;
    }
    return !lasts.empty() && lasts.back();
  }
  std::vector<Recorded> recorded() {
    std::lock_guard lock(mutex_);
    return recorded_;
  }

  std::filesystem::path folder_;
  State state_;
  secrets::MemoryStore store_;

 private:
  std::vector<std::pair<std::string, std::string>> events_locked(std::string_view id) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : recorded_) {
      if (r.event == "ws" && r.payload["id"] == id) {
        out.emplace_back(r.payload["kind"].get<std::string>(), r.payload["text"].get<std::string>());
      }
    }
    return out;
  }
  bool ended_locked(std::string_view id) const {
    for (const auto& r : recorded_) {
      if (r.event == "ws" && r.payload["id"] == id && r.payload["last"] == true) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Recorded> recorded_;

 protected:
  boost::asio::io_context runtime_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      runtime_.get_executor()};
  Context context_{state_, *this, store_, runtime_};

 private:
  std::vector<std::thread> threads_;
};

}  // namespace kestov::desktop::testing
