// One gRPC send, blocking: preparation (channel, metadata, method), the request messages from
// the JSON body, the call through the one streaming path, and the response record of what
// came back. With the module's entry point.
#include "engine/grpc_detail.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kestov::grpc {
namespace {

namespace pb = google::protobuf;
using detail::Abandon;
using detail::Channel;
using detail::Method;
using detail::Stream;
using Clock = std::chrono::steady_clock;

constexpr int kOk = 0;
constexpr int kResourceExhausted = 8;
constexpr int kOutOfRange = 11;
constexpr int kInternal = 13;
// How the library words its own refusal of an incoming message over the size limit.
constexpr std::string_view kTooLarge = "Received message larger than max";

using plugin::Inputs;

// How long a stream that reached kMaxMessages is given to show whether it had more.
constexpr std::chrono::milliseconds kMoreWait{5'000};

// What came back, held once: a streaming answer as the text of its array's elements so far,
// any other as its first message.
struct Invoked {
  http::Headers headers;
  std::size_t received = 0;
  std::string items;    // server streams: the elements, pretty-printed and indented, joined
  nlohmann::json first;  // otherwise: the first message (null when none came)
  Status status;
  bool truncated = false;
};

// The symbol reflection is asked for: the service part of the method name.
std::string symbol_of(std::string_view method) {
  std::string_view text = text::trim(method);
  while (text.starts_with('/')) text.remove_prefix(1);
  return std::string(text.substr(0, text.find('/')));
}

Result<pb::Message*> parse(const Method& method, const nlohmann::json& value,
                           std::vector<std::unique_ptr<pb::Message>>& keep) {
  const auto* prototype = method.pool->factory->GetPrototype(method.descriptor->input_type());
  keep.emplace_back(prototype->New());
  pb::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  auto status = pb::util::JsonStringToMessage(json::dump(value), keep.back().get(), options);
  if (!status.ok()) {
    return fail(fail(fmt::format("the message does not match the request type: {}",
                                 status.message().as_string())));
  }
  return keep.back().get();
}

// Messages whose JSON form is a value of its own kind (a text, a number, any JSON), not an
// object of their fields.
bool special_json(const pb::Descriptor& type) {
  static const std::set<std::string, std::less<>> names{
      "google.protobuf.Any",         "google.protobuf.Duration",    "google.protobuf.Timestamp",
      "google.protobuf.FieldMask",   "google.protobuf.Struct",      "google.protobuf.Value",
      "google.protobuf.ListValue",   "google.protobuf.DoubleValue", "google.protobuf.FloatValue",
      "google.protobuf.Int64Value",  "google.protobuf.UInt64Value", "google.protobuf.Int32Value",
      "google.protobuf.UInt32Value", "google.protobuf.BoolValue",   "google.protobuf.StringValue",
      "google.protobuf.BytesValue"};
  return names.contains(type.full_name());
}

// The converter's "print primitive fields" also prints a proto2 singular field that was never
// set, with its default; a field that tracks presence is written only when set. Takes such
// fields out of `value`, the converter's form of `message`, at every depth.
void drop_unset(const pb::Message& message, nlohmann::json& value) {
  if (!value.is_object() || special_json(*message.GetDescriptor())) return;
  const pb::Descriptor& type = *message.GetDescriptor();
  const pb::Reflection& reflection = *message.GetReflection();
  for (int i = 0; i < type.field_count(); ++i) {
    const pb::FieldDescriptor& field = *type.field(i);
    auto member = value.find(field.json_name());
    if (member == value.end()) continue;
    if (field.is_map()) {
      const pb::FieldDescriptor& entry_value = *field.message_type()->map_value();
      if (entry_value.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      const pb::FieldDescriptor& entry_key = *field.message_type()->map_key();
      for (int k = 0; k < reflection.FieldSize(message, &field); ++k) {
        const pb::Message& entry = reflection.GetRepeatedMessage(message, &field, k);
        std::string key;
        pb::TextFormat::PrintFieldValueToString(entry, &entry_key, -1, &key);
        if (entry_key.cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
          key = entry.GetReflection()->GetString(entry, &entry_key);
        }
        auto item = member->find(key);
        if (item != member->end()) {
          drop_unset(entry.GetReflection()->GetMessage(entry, &entry_value), *item);
        }
      }
    } else if (field.is_repeated()) {
      if (field.cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || !member->is_array()) continue;
      const int size = reflection.FieldSize(message, &field);
      for (int k = 0; k < size && std::size_t(k) < member->size(); ++k) {
        drop_unset(reflection.GetRepeatedMessage(message, &field, k), (*member)[std::size_t(k)]);
      }
    } else if (field.has_presence() && !reflection.HasField(message, &field)) {
      value.erase(member);
    } else if (field.cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      drop_unset(reflection.GetMessage(message, &field), *member);
    }
  }
}

Result<nlohmann::json> to_json(const pb::Message& message) {
  pb::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = false;
  options.always_print_enums_as_ints = false;
  std::string text;
  auto status = pb::util::MessageToJsonString(message, &text, options);
  if (!status.ok()) return fail(fail(status.message().as_string()));
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(fail("the converter wrote no JSON"));
  drop_unset(message, value);
  return value;
}

// One incoming message decoded as the method's output type, or the Internal status.
std::expected<std::unique_ptr<pb::Message>, Status> decode(const Method& method,
                                                           ::grpc::ByteBuffer& bytes) {
  const auto* prototype = method.pool->factory->GetPrototype(method.descriptor->output_type());
  std::unique_ptr<pb::Message> message(prototype->New());
  ::grpc::ProtoBufferReader reader(&bytes);
  if (!reader.status().ok() || !message->ParseFromZeroCopyStream(&reader)) {
    return std::unexpected(Status{
        kInternal, fmt::format("the answer is no valid {}", method.descriptor->output_type()
                                                                 ->full_name()),
        {}});
  }
  return message;
}

Status final_status(Status status) {
  // The library's own refusal of an oversized answer: out of range, as a size limit is.
  if (status.code == kResourceExhausted && status.message.starts_with(kTooLarge)) {
    status.code = kOutOfRange;
  }
  return status;
}

std::string pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string too_large(std::uint64_t max_bytes) {
  return max_bytes == kMaxAnswerBytes ? std::string("the answer is larger than 1 GB")
                                      : fmt::format("the answer is larger than {} bytes", max_bytes);
}

// Keeps one received message: its text goes straight into the body being built, so the answer
// is held once, and within `max_bytes`.
Result<void> keep(Invoked& out, nlohmann::json value, bool server_streams,
                  std::uint64_t max_bytes) {
  ++out.received;
  if (!server_streams) {
    if (out.received == 1) out.first = std::move(value);
    return {};
  }
  std::string text = pretty(value);
  value = nullptr;
  std::string element = out.items.empty() ? "  " : ",\n  ";
  for (char c : text) {
    element += c;
    if (c == '\n') element += "  ";  // structural only: the writer escapes newlines in texts
  }
  if (out.items.size() + element.size() > max_bytes) return fail(fail(too_large(max_bytes)));
  out.items += element;
  return {};
}

Result<Invoked> invoke(const Channel& channel, const Method& method,
                       const http::Headers& metadata, const std::vector<pb::Message*>& messages,
                       const Inputs& in, Abandon& abandon) {
  if (!detail::wait_ready(channel, abandon, in.connect_limit)) return fail(fail("transport error"));
  const auto path = fmt::format("/{}/{}", method.descriptor->service()->full_name(),
                                method.descriptor->name());
  const bool server_streams = method.descriptor->server_streaming();
  Stream stream(channel, path, metadata, abandon);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The status will tell why a write failed.
    if (!stream.write(messages[i]->SerializeAsString(), i + 1 == messages.size())) break;
  }
  if (messages.empty()) stream.writes_done();
  Invoked out;
  // Received with the first message, or with the status when no message came.
  const auto leading = [&] { out.headers = detail::leading_pairs(stream.context()); };
  ::grpc::ByteBuffer bytes;
  while (stream.read(bytes)) {
    if (out.received == 0) leading();
    auto decoded = decode(method, bytes);
    bytes.Clear();
    if (!decoded) {
      stream.cancel();
      out.status = std::move(decoded).error();
      return out;
    }
    auto value = to_json(**decoded);
    if (!value) return fail(std::move(value).error());
    decoded->reset();
    if (auto kept = keep(out, std::move(*value), server_streams, in.max_answer_bytes); !kept) {
      return fail(std::move(kept).error());
    }
    if (out.received == kMaxMessages) {
      // Only a stream that had more is cut; its rest and its trailers are never read.
      out.truncated = stream.more_within(bytes, kMoreWait);
      stream.cancel();
      return out;
    }
  }
  out.status = final_status(stream.finish());
  if (out.received == 0) leading();
  auto trailing = detail::trailing_pairs(stream.context());
  out.headers.insert(out.headers.end(), trailing.begin(), trailing.end());
  return out;
}

std::string body_of(const Invoked& invoked, bool server_streams) {
  if (invoked.status.code != kOk && invoked.received == 0) {
    nlohmann::json body = {{"code", code_name(invoked.status.code)},
                           {"message", invoked.status.message}};
    return pretty(body);
  }
  if (!server_streams) return pretty(invoked.first);
  if (invoked.items.empty()) return "[]";
  return "[\n" + invoked.items + "\n]";
}

Result<Method> describe(const Inputs& in, const Channel& channel, const http::Headers& metadata,
                        Abandon& abandon) {
  Result<detail::PoolPtr> pool = detail::PoolPtr();
  if (!in.proto.empty()) {
    pool = detail::from_file(in.root, in.proto, &abandon);
  } else {
    auto found = detail::reflection(channel, symbol_of(in.method), metadata, abandon);
    if (!found) return fail(std::move(found).error());
    pool = detail::pool_of(std::move(found->files));
  }
  if (!pool) return fail(std::move(pool).error());
  return detail::find(*pool, in.method);
}

// The call's metadata from the headers made for it; an API key meant for the query has no
// place in a gRPC call.
Result<http::Headers> call_metadata(const Inputs& in) {
  if (!in.headers) return fail(in.headers.error());
  if (in.key_in_query) {
    return fail(fail("an API key set to go in the query cannot be sent with a gRPC call: "
                     "set it to go in a header"));
  }
  return metadata(*in.headers);
}

Result<plugin::Channel> connect(const Inputs& in, Abandon& abandon) {
  auto channel = detail::channel(in.address, abandon, in.connect_limit);
  if (!channel) return fail(std::move(channel).error());
  return plugin::Channel(std::move(*channel));
}

Result<http::Response> perform(const Inputs& in, const plugin::Channel& opened, Abandon& abandon,
                               Clock::time_point start) {
  const Channel channel = std::static_pointer_cast<::grpc::Channel>(opened);
  auto meta = call_metadata(in);
  if (!meta) return fail(std::move(meta).error());
  auto method = describe(in, channel, *meta, abandon);
  if (!method) return fail(std::move(method).error());

  nlohmann::json value = nlohmann::json::object();
  if (!text::trim(in.body).empty()) {
    auto tree = json::parse(in.body);
    if (!tree) return fail(fail("the message is not JSON: " + tree.error().payload()));
    value = json::to_value(*tree);
  }
  std::vector<std::unique_ptr<pb::Message>> keep;
  std::vector<pb::Message*> messages;
  const bool many = value.is_array() && method->descriptor->client_streaming();
  for (const auto& one : many ? value : nlohmann::json::array({value})) {
    auto message = parse(*method, one, keep);
    if (!message) return fail(std::move(message).error());
    messages.push_back(*message);
  }

  auto invoked = invoke(channel, *method, *meta, messages, in, abandon);
  if (!invoked) return fail(std::move(invoked).error());
  http::Response response;
  response.status = http_status(invoked->status.code);
  response.status_text =
      fmt::format("gRPC {} ({})", code_name(invoked->status.code), invoked->status.code);
  response.headers = std::move(invoked->headers);
  if (invoked->truncated) {
    response.headers.emplace_back(std::string(kTruncatedHeader), std::to_string(kMaxMessages));
  }
  response.body = body_of(*invoked, method->descriptor->server_streaming());
  response.size_bytes = response.body.size();
  response.time_ms = std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return response;
}

// --- interactive calls ---

// What an interactive call needs once prepared.
struct LiveCallParts {
  Channel channel;
  Method method;
  http::Headers metadata;
  std::string path;
};

// One interactive call, made as a bidirectional stream whatever the method's shape (the
// library's streaming path serves them all). Request messages wait in `queue_` and go out one
// at a time; answers are read one at a time, each after the caller asked for it. Steps are
// decided under the lock and started outside it, since the library may run a reaction inside
// the step that starts it. Two holds keep the call's end back while steps may still start from
// outside the reactions: one for the sending side, one for the reading side.
class LiveCall final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>,
                       public plugin::Live {
 public:
  LiveCall(std::shared_ptr<const LiveCallParts> prepared, std::shared_ptr<plugin::Sink> sink)
      : prepared_(std::move(prepared)), sink_(std::move(sink)), stub_(prepared_->channel) {}

  // Starts the call; `self` keeps the reactor alive until the library is done with it.
  void begin(std::shared_ptr<LiveCall> self) {
    self_ = std::move(self);
    for (const auto& [key, value] : prepared_->metadata) context_.AddMetadata(key, value);
    stub_.PrepareBidiStreamingCall(&context_, prepared_->path, ::grpc::StubOptions(), this);
    AddMultipleHolds(2);
    reading_ = true;
    StartRead(&answer_);
    StartCall();
  }

  bool write(std::string bytes) override {
    {
      std::lock_guard lock(mutex_);
      if (!sending_ || ending_ || queue_.size() >= plugin::kRequestRoom) return false;
      queue_.push_back(std::move(bytes));
    }
    pump();
    return true;
  }
  void end() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    pump();
  }
  void next() override {
    {
      std::lock_guard lock(mutex_);
      if (!read_open_ || reading_) return;
      reading_ = true;
    }
    StartRead(&answer_);
  }
  void cancel() override {
    context_.TryCancel();
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      release = let_go_of_reading();
    }
    close_sending();
    if (release) RemoveHold();
  }

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
    }
    if (!ok) {
      close_sending();  // the call is over; its status tells why
      return;
    }
    pump();
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      bool release = false;
      {
        std::lock_guard lock(mutex_);
        reading_ = false;
        release = std::exchange(read_open_, false);
      }
      // No more answers: the call is ending, so nothing more will be sent either.
      close_sending();
      if (release) RemoveHold();
      return;
    }
    Result<std::string> text = decode_text();
    answer_.Clear();
    const bool failed = !text;
    bool release = false;
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      // Cancelled while this answer was on its way: nobody asks for the next one.
      if (cancelled_) release = let_go_of_reading();
    }
    if (release) {
      RemoveHold();
      return;  // the call may be over and this reactor gone
    }
    sink_->answer(std::move(text));
    if (failed) cancel();
  }
  void OnDone(const ::grpc::Status& status) override {
    sink_->done(final_status(detail::status_of(status)));
    // The last reference may hold the last hold on the channel, and a channel released on the
    // library's own callback thread shuts that thread's queue down from inside it (a double
    // free under ASan). The call is let go of on a thread of its own; nothing of this object
    // runs after the move.
    std::thread([last = std::move(self_)] {}).detach();
  }

 private:
  Result<std::string> decode_text() {
    auto decoded = decode(prepared_->method, answer_);
    if (!decoded) return fail(status_error(decoded.error()));
    auto value = to_json(**decoded);
    if (!value) return fail(std::move(value).error());
    return value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // Whether the reading side's hold is to go now: no read is under way to let go of it later.
  bool let_go_of_reading() {
    if (!read_open_ || reading_) return false;
    read_open_ = false;
    return true;
  }

  // Starts the next write, or the end of the sending side once the queue is empty.
  void pump() {
    enum { kNothing, kWrite, kEnd } step = kNothing;
    {
      std::lock_guard lock(mutex_);
      if (!sending_ || writing_) return;
      if (!queue_.empty()) {
        ::grpc::Slice slice(queue_.front());
        queue_.pop_front();
        outgoing_ = ::grpc::ByteBuffer(&slice, 1);
        writing_ = true;
        step = kWrite;
      } else if (ending_) {
        sending_ = false;
        step = kEnd;
      }
    }
    if (step == kWrite) StartWrite(&outgoing_);
    if (step == kEnd) {
      StartWritesDone();
      RemoveHold();
    }
  }
  // The sending side ends without telling the server (the call is over or being cancelled).
  void close_sending() {
    {
      std::lock_guard lock(mutex_);
      if (!sending_) return;
      sending_ = false;
      queue_.clear();
    }
    RemoveHold();
  }

  std::shared_ptr<const LiveCallParts> prepared_;
  std::shared_ptr<plugin::Sink> sink_;
  ::grpc::GenericStub stub_;
  ::grpc::ClientContext context_;
  ::grpc::ByteBuffer answer_;
  ::grpc::ByteBuffer outgoing_;
  std::shared_ptr<LiveCall> self_;

  std::mutex mutex_;
  std::deque<std::string> queue_;
  bool sending_ = true;   // the sending side's hold is still held
  bool ending_ = false;   // the user ended the sending side
  bool writing_ = false;  // a write is with the library
  bool read_open_ = true;  // the reading side's hold is still held
  bool reading_ = false;  // a read is with the library
  bool cancelled_ = false;
};

Result<plugin::Target> prepare_live(const Inputs& in, const plugin::Channel& opened,
                                    Abandon& abandon) {
  auto prepared = std::make_shared<LiveCallParts>();
  prepared->channel = std::static_pointer_cast<::grpc::Channel>(opened);
  auto meta = call_metadata(in);
  if (!meta) return fail(std::move(meta).error());
  prepared->metadata = std::move(*meta);
  auto method = describe(in, prepared->channel, prepared->metadata, abandon);
  if (!method) return fail(std::move(method).error());
  prepared->method = std::move(*method);
  prepared->path = fmt::format("/{}/{}", prepared->method.descriptor->service()->full_name(),
                               prepared->method.descriptor->name());
  const bool client_streaming = prepared->method.descriptor->client_streaming();
  return plugin::Target{client_streaming, std::move(prepared)};
}

Result<std::vector<plugin::Built>> build_live(const plugin::Target& target,
                                              std::string_view text) {
  const auto& prepared = *std::static_pointer_cast<const LiveCallParts>(target.detail);
  auto tree = json::parse(text);
  if (!tree) return fail(fail("the message is not JSON: " + tree.error().payload()));
  const nlohmann::json value = json::to_value(*tree);
  const bool many = value.is_array() && target.client_streaming;
  std::vector<std::unique_ptr<pb::Message>> keep;
  std::vector<plugin::Built> out;
  for (const auto& one : many ? value : nlohmann::json::array({value})) {
    auto message = parse(prepared.method, one, keep);
    if (!message) return fail(std::move(message).error());
    auto shown = to_json(**message);
    if (!shown) return fail(std::move(shown).error());
    out.push_back({(*message)->SerializeAsString(),
                   shown->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  }
  return out;
}

std::shared_ptr<plugin::Live> start_live(const plugin::Target& target,
                                         std::shared_ptr<plugin::Sink> sink) {
  auto call = std::make_shared<LiveCall>(
      std::static_pointer_cast<const LiveCallParts>(target.detail), std::move(sink));
  call->begin(call);
  return call;
}

}  // namespace

}  // namespace kestov::grpc

extern "C" __attribute__((visibility("default"))) const kestov::grpc::plugin::Streams*
kestov_grpc_streams() {
  static const kestov::grpc::plugin::Streams streams{kestov::grpc::plugin::kStreamsVersion,
                                                     &kestov::grpc::prepare_live,
                                                     &kestov::grpc::build_live,
                                                     &kestov::grpc::start_live};
  return &streams;
}

extern "C" __attribute__((visibility("default"))) const kestov::grpc::plugin::Api*
kestov_grpc_api() {
  static const kestov::grpc::plugin::Api api{kestov::grpc::plugin::kVersion,
                                             &kestov::grpc::connect,
                                             &kestov::grpc::perform,
                                             &kestov::grpc::detail::compiled_files};
  return &api;
}
