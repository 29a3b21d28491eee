#pragma once
// The line between the core and the gRPC engine, which lives in a module of its own
// (libkestov_grpc.so, beside the program) and is loaded at the first gRPC request: the gRPC,
// protobuf and abseil libraries cost every start of the program tens of milliseconds, and
// most runs never make a gRPC call. Both sides are built from this tree by one compiler, so
// our own types cross the line as they are. The module's own blocking work is in
// grpc_detail.hpp; this header pulls in no gRPC header.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/grpc.hpp"
#include "engine/response.hpp"

namespace kestov::grpc::plugin {

// Lets the caller's side cancel a send's gRPC work once its time limit has passed: the
// current stream is cancelled, waits give up, and no new stream starts. Thread-safe.
class Abandon {
 public:
  using Cancel = void (*)(void* context);

  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    if (current_) cancel_(current_);
  }
  bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  // Registers the context of a stream about to start, with the way to cancel it; an
  // abandoned send cancels it at once.
  void enter(void* context, Cancel cancel) {
    std::lock_guard lock(mutex_);
    current_ = context;
    cancel_ = cancel;
    if (abandoned_) cancel(context);
  }
  void leave(void* context) {
    std::lock_guard lock(mutex_);
    if (current_ == context) current_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  bool abandoned_ = false;
  void* current_ = nullptr;
  Cancel cancel_ = nullptr;
};

// Everything a send needs, taken from the request and its context before the work leaves the
// caller's executor: the worker thread touches neither.
struct Inputs {
  std::string method;   // interpolated, not trimmed
  std::string address;  // interpolated
  std::string proto;    // trimmed, not interpolated; empty: reflection
  std::optional<std::filesystem::path> root;
  std::string body;  // interpolated
  bool key_in_query = false;
  // Made once the channel is open, so no credential goes out to a server that cannot be reached.
  Result<http::Headers> headers = http::Headers{};
  std::chrono::milliseconds connect_limit{kConnectTimeLimit};
  std::uint64_t max_answer_bytes = kMaxAnswerBytes;
};

// An open channel, whose type only the module knows.
using Channel = std::shared_ptr<void>;

// What the module offers. `version` changes whenever this header does.
struct Api {
  int version = 0;
  // The blocking send of one call in two steps, see grpc::run: the channel to `in.address`,
  // then, with the headers made, the rest of the call over it.
  Result<Channel> (*connect)(const Inputs& in, Abandon& abandon) = nullptr;
  Result<http::Response> (*perform)(const Inputs& in, const Channel& channel, Abandon& abandon,
                                    std::chrono::steady_clock::time_point start) = nullptr;
  // See grpc::compiled_files.
  Result<std::vector<std::string>> (*compiled_files)(const std::filesystem::path& root,
                                                     std::string_view proto) = nullptr;
};
inline constexpr int kVersion = 2;

// The module's entry point, looked up by this name.
inline constexpr const char* kEntry = "kestov_grpc_api";
inline constexpr const char* kFile = "libkestov_grpc.so";

// The method listing: a table and an entry point of their own, so the call's table above
// stays as it is.
struct Listing {
  int version = 0;
  // See grpc::list_methods; `in.body` and `in.method` are not used. Without a .proto file the
  // server is asked over `channel`, opened by Api::connect before the headers were made; with
  // one, `channel` is null and nothing is sent.
  Result<std::vector<MethodInfo>> (*methods)(const Inputs& in, const Channel& channel,
                                             Abandon& abandon) = nullptr;
};
inline constexpr int kListingVersion = 2;
inline constexpr const char* kListingEntry = "kestov_grpc_listing";

// Interactive calls: one streaming call per session whose request messages come one at a time
// from the user and whose answers are handed over one at a time as they arrive.

// The method of an interactive call, prepared over an open channel: what the module needs to
// start it lives behind `detail`.
struct Target {
  bool client_streaming = false;
  std::shared_ptr<void> detail;
};

// One request message: its wire form and its compact JSON text.
struct Built {
  std::string bytes;
  std::string text;
};

// What a running call reports, from the library's threads; neither may block. After an answer
// the next one is not read until Live::next, so a slow caller slows the call down rather than
// piling answers up.
class Sink {
 public:
  virtual ~Sink() = default;
  // An answer message as compact JSON, or why it could not be made (the call is then cancelled).
  virtual void answer(Result<std::string> message) = 0;
  // The call is over with this status; always the last report.
  virtual void done(Status status) = 0;
};

// A running call. Thread-safe; usable after the call is over (every step then does nothing).
class Live {
 public:
  virtual ~Live() = default;
  // Queues a request message; false when the sending side has ended or kRequestRoom messages
  // the library has not taken yet are waiting.
  virtual bool write(std::string bytes) = 0;
  // The sending side ends once the queued messages are out.
  virtual void end() = 0;
  // Reads the next answer.
  virtual void next() = 0;
  virtual void cancel() = 0;
};
inline constexpr std::size_t kRequestRoom = 32;

struct Streams {
  int version = 0;
  // Metadata from `in.headers`, the method from the .proto file or the server's reflection.
  Result<Target> (*prepare)(const Inputs& in, const Channel& channel, Abandon& abandon) = nullptr;
  // The messages of one text: a JSON array to a client-streaming method is one message per
  // element, anything else one message. Fails with the first message that does not fit.
  Result<std::vector<Built>> (*build)(const Target& target, std::string_view text) = nullptr;
  // Starts the call; its answers and end go to `sink`.
  std::shared_ptr<Live> (*start)(const Target& target, std::shared_ptr<Sink> sink) = nullptr;
};
inline constexpr int kStreamsVersion = 1;
inline constexpr const char* kStreamsEntry = "kestov_grpc_streams";

// The loaded module, loaded once: beside the running program, else in the build folder. Fails
// with "gRPC: not available: " and the loader's reason.
[[nodiscard]] Result<const Api*> api();
// The listing and the interactive tables of the same module; fail as `api` does.
[[nodiscard]] Result<const Listing*> listing();
[[nodiscard]] Result<const Streams*> streams();

}  // namespace kestov::grpc::plugin
