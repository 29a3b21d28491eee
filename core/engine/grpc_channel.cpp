// The connection side of a gRPC send: the channel, call metadata, and the one streaming call
// that every call shape and every reflection request goes through.
#include "engine/grpc_detail.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

// The library hands metadata out as a map sorted by key, which loses the order the server
// sent it in; the array the map is filled from keeps that order. The library names this class
// a friend of the call context and defines it nowhere, so it is ours to reach the array with.
namespace grpc::internal {
class ClientContextAccessor {
 public:
  static grpc_metadata_array* initial(const ::grpc::ClientContext& context) {
    return context.recv_initial_metadata_.arr();
  }
  static grpc_metadata_array* trailing(const ::grpc::ClientContext& context) {
    return context.trailing_metadata_.arr();
  }
};
}  // namespace grpc::internal

namespace kestov::grpc {
namespace detail {
namespace {

// The public roots the gRPC library installs with itself. Left to its defaults, the library
// would prefer the system's store; the library's own list is the one TLS is checked against.
constexpr std::string_view kLibraryRoots = "/usr/share/grpc/roots.pem";
// The library's own override of its roots: honoured by leaving the roots to the library.
constexpr const char* kRootsOverride = "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH";
// How often a wait looks whether the send was abandoned.
constexpr std::chrono::milliseconds kPollInterval{50};

const std::string& library_roots() {
  static const std::string roots = [] {
    auto text = fs::read_bytes(std::filesystem::path(kLibraryRoots));
    return text ? *text : std::string();
  }();
  return roots;
}

std::shared_ptr<::grpc::ChannelCredentials> credentials(bool tls) {
  if (!tls) return ::grpc::InsecureChannelCredentials();
  ::grpc::SslCredentialsOptions options;
  if (std::getenv(kRootsOverride) == nullptr) options.pem_root_certs = library_roots();
  return ::grpc::SslCredentials(options);
}

// The library would print its own diagnostics to standard error; what matters of them reaches
// the user as the send's error, and the core never prints.
void quiet_library() {
  static const bool once = [] {
    gpr_set_log_function([](gpr_log_func_args*) {});
    return true;
  }();
  (void)once;
}

gpr_timespec after(std::chrono::milliseconds wait) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                      gpr_time_from_millis(wait.count(), GPR_TIMESPAN));
}

}  // namespace

Result<Channel> channel(std::string_view address, Abandon& abandon,
                        std::chrono::milliseconds limit) {
  std::string_view text = text::trim(address);
  while (text.ends_with('/')) text.remove_suffix(1);
  std::string_view scheme = "grpc";
  if (auto at = text.find("://"); at != std::string_view::npos) {
    scheme = text.substr(0, at);
    text.remove_prefix(at + 3);
  }
  bool tls = false;
  if (scheme == "grpcs" || scheme == "https") {
    tls = true;
  } else if (scheme != "grpc" && scheme != "http") {
    return fail(grpc::fail("the address must start with grpc:// or grpcs://"));
  }
  auto endpoint = url::parse(std::string(tls ? "https://" : "http://") + std::string(text));
  if (!endpoint || !endpoint->host || endpoint->host->empty()) {
    return fail(grpc::fail("invalid URI"));
  }
  const std::string target = fmt::format("{}:{}", *endpoint->host, *endpoint->port_or_default());
  quiet_library();
  ::grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(int(kMaxMessageBytes));
  // The library ends a connection attempt at its own minimum (20 seconds) unless told ours.
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, int(limit.count()));
  auto opened = ::grpc::CreateCustomChannel(target, credentials(tls), arguments);
  if (!wait_ready(opened, abandon, limit)) return fail(grpc::fail("transport error"));
  return opened;
}

bool wait_ready(const Channel& channel, Abandon& abandon, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return true;
    // A refused connection or a failed handshake shows at once; waiting out the reconnect
    // back-off would only delay the same answer.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (abandon.abandoned() || std::chrono::steady_clock::now() >= deadline) return false;
    channel->WaitForStateChange(state, after(kPollInterval));
  }
}

Status status_of(const ::grpc::Status& status) {
  int code = int(status.error_code());
  if (code < 0 || code > 16) code = 2;
  return Status{code, status.error_message(), {}};
}

http::Headers pairs(const grpc_metadata_array& metadata) {
  // Keys in the order they first came, each followed by all its values in arrival order.
  std::vector<std::string> keys;
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  for (std::size_t i = 0; i < metadata.count; ++i) {
    const grpc_slice& key_slice = metadata.metadata[i].key;
    const grpc_slice& value_slice = metadata.metadata[i].value;
    std::string key(reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(key_slice)),
                    GRPC_SLICE_LENGTH(key_slice));
    std::string value =
        key.ends_with("-bin")
            ? std::string("<binary>")
            : text::lossy_utf8(std::string_view(
                  reinterpret_cast<const char*>(GRPC_SLICE_START_PTR(value_slice)),
                  GRPC_SLICE_LENGTH(value_slice)));
    auto [entry, first] = values.try_emplace(key);
    if (first) keys.push_back(std::move(key));
    entry->second.push_back(std::move(value));
  }
  http::Headers out;
  for (const std::string& key : keys) {
    for (std::string& value : values.find(key)->second) out.emplace_back(key, std::move(value));
  }
  return out;
}

http::Headers leading_pairs(const ::grpc::ClientContext& context) {
  return pairs(*::grpc::internal::ClientContextAccessor::initial(context));
}

http::Headers trailing_pairs(const ::grpc::ClientContext& context) {
  return pairs(*::grpc::internal::ClientContextAccessor::trailing(context));
}

Stream::Stream(const Channel& channel, const std::string& path, const http::Headers& metadata,
               Abandon& abandon)
    : abandon_(abandon), stub_(channel) {
  for (const auto& [key, value] : metadata) context_.AddMetadata(key, value);
  abandon_.enter(&context_, [](void* context) {
    static_cast<::grpc::ClientContext*>(context)->TryCancel();
  });
  call_ = stub_.PrepareCall(&context_, path, &queue_);
  call_->StartCall(this);
  started_ = step();
}

Stream::~Stream() {
  if (!finished_) {
    context_.TryCancel();
    ::grpc::Status ignored;
    call_->Finish(&ignored, this);
    step();
  }
  abandon_.leave(&context_);
  queue_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) {
  }
}

bool Stream::step() {
  void* tag = nullptr;
  bool ok = false;
  return queue_.Next(&tag, &ok) && ok;
}

bool Stream::write(const std::string& bytes, bool last) {
  if (!started_) return false;
  ::grpc::Slice slice(bytes);
  ::grpc::ByteBuffer buffer(&slice, 1);
  if (last) {
    call_->WriteLast(buffer, ::grpc::WriteOptions(), this);
  } else {
    call_->Write(buffer, this);
  }
  return step();
}

bool Stream::writes_done() {
  if (!started_) return false;
  call_->WritesDone(this);
  return step();
}

bool Stream::read(::grpc::ByteBuffer& message) {
  if (!started_) return false;
  call_->Read(&message, this);
  return step();
}

bool Stream::more_within(::grpc::ByteBuffer& message, std::chrono::milliseconds wait) {
  if (!started_) return false;
  call_->Read(&message, this);
  void* tag = nullptr;
  bool ok = false;
  switch (queue_.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + wait)) {
    case ::grpc::CompletionQueue::GOT_EVENT: return ok;
    case ::grpc::CompletionQueue::TIMEOUT: return true;  // dropping the stream cancels the read
    case ::grpc::CompletionQueue::SHUTDOWN: return false;
  }
  return false;
}

Status Stream::finish() {
  ::grpc::Status status;
  call_->Finish(&status, this);
  step();
  finished_ = true;
  return status_of(status);
}

}  // namespace detail

Result<http::Headers> metadata(const http::Headers& pairs) {
  http::Headers out;
  for (const auto& [key, value] : pairs) {
    std::string name = text::ascii_lower(key);
    if (name == "te" || name == "host" || name == "content-type") continue;
    // The library accepts only these bytes in a key; anything else would fail the call later.
    const bool legal = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
             c == '.';
    });
    if (!legal || name.ends_with("-bin")) return fail(fail("invalid gRPC metadata key name"));
    const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (!visible) return fail(fail("failed to parse metadata value"));
    out.emplace_back(std::move(name), value);
  }
  return out;
}

}  // namespace kestov::grpc
