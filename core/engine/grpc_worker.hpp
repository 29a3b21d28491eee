#pragma once
// Blocking gRPC module work run from a coroutine: the step goes to a thread of its own, so the
// caller's executor is never held, and the caller wakes when it is done. The job is shared with
// the thread, so a caller that gave up (a time limit) leaves the thread to finish by itself.
// Included only by the caller-side grpc_*.cpp files.

#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/grpc_plugin.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::model { struct Request; }

namespace kestov::grpc::worker {

using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The wake-up of a job's caller; the thread reaches the caller's channel only while the caller
// still waits.
class Wake {
 public:
  void attach(Done* caller) {
    std::lock_guard lock(mutex_);
    done_ = caller;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    if (done_) done_->try_send(boost::system::error_code());
  }

  bool running = false;  // a thread runs a step; only the caller's side reads and sets it

 private:
  std::mutex mutex_;
  Done* done_ = nullptr;
};

// Detaches the caller's channel when the caller leaves, however it leaves.
struct Attached {
  Wake& wake;
  ~Attached() { wake.attach(nullptr); }
};

// Runs `step(*job)` on a thread of its own and waits until it is done. `Job` derives from Wake.
template <class Job, class Step>
boost::asio::awaitable<void> run(std::shared_ptr<Job> job, Done& done, Step step) {
  job->running = true;
  std::thread([job, step] {
    step(*job);
    job->finish();
  }).detach();
  auto [ec] = co_await done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
  job->running = false;
}

// A call's inputs taken from the request before the work leaves the caller: method, address,
// .proto file, folder and body interpolated or trimmed as a send takes them. The headers are
// made later, once the channel is open.
plugin::Inputs inputs(const model::Request& request, const env::Environment& context);

}  // namespace kestov::grpc::worker
