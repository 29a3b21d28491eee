// One gRPC send, blocking: preparation (channel, metadata, method), the request messages from
// the JSON body, the call through the one streaming path, and the response record of what
// came back. With the module's entry point.
#include "engine/grpc_detail.hpp"

#include <chrono>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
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

struct Invoked {
  http::Headers headers;
  std::vector<nlohmann::json> values;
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

Result<Invoked> invoke(const Channel& channel, const Method& method,
                       const http::Headers& metadata, const std::vector<pb::Message*>& messages,
                       Abandon& abandon) {
  if (!detail::wait_ready(channel, abandon)) return fail(fail("transport error"));
  const auto path = fmt::format("/{}/{}", method.descriptor->service()->full_name(),
                                method.descriptor->name());
  Stream stream(channel, path, metadata, abandon);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The status will tell why a write failed.
    if (!stream.write(messages[i]->SerializeAsString(), i + 1 == messages.size())) break;
  }
  if (messages.empty()) stream.writes_done();
  Invoked out;
  // Received with the first message, or with the status when no message came.
  const auto leading = [&] {
    out.headers = detail::pairs(stream.context().GetServerInitialMetadata());
  };
  ::grpc::ByteBuffer bytes;
  while (stream.read(bytes)) {
    if (out.values.empty()) leading();
    auto decoded = decode(method, bytes);
    if (!decoded) {
      stream.cancel();
      out.status = std::move(decoded).error();
      return out;
    }
    auto value = to_json(**decoded);
    if (!value) return fail(std::move(value).error());
    out.values.push_back(std::move(*value));
    if (out.values.size() == kMaxMessages) {
      out.truncated = true;
      stream.cancel();  // the rest of the stream and its trailers are never read
      return out;
    }
  }
  out.status = final_status(stream.finish());
  if (out.values.empty()) leading();
  auto trailing = detail::pairs(stream.context().GetServerTrailingMetadata());
  out.headers.insert(out.headers.end(), trailing.begin(), trailing.end());
  return out;
}

std::string body_of(const Invoked& invoked, bool server_streams) {
  nlohmann::json body;
  if (invoked.status.code != kOk && invoked.values.empty()) {
    body = {{"code", code_name(invoked.status.code)}, {"message", invoked.status.message}};
  } else if (server_streams) {
    body = nlohmann::json::array();
    for (const auto& value : invoked.values) body.push_back(value);
  } else if (!invoked.values.empty()) {
    body = invoked.values.front();
  }
  return body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Method> describe(const Inputs& in, const Channel& channel, const http::Headers& metadata,
                        Abandon& abandon) {
  Result<detail::PoolPtr> pool = detail::PoolPtr();
  if (!in.proto.empty()) {
    pool = detail::from_file(in.root, in.proto);
  } else {
    auto found = detail::reflection(channel, symbol_of(in.method), metadata, abandon);
    if (!found) return fail(std::move(found).error());
    pool = detail::pool_of(std::move(found->files));
  }
  if (!pool) return fail(std::move(pool).error());
  return detail::find(*pool, in.method);
}

Result<http::Response> perform(const Inputs& in, Abandon& abandon, Clock::time_point start) {
  auto channel = detail::channel(in.address, abandon);
  if (!channel) return fail(std::move(channel).error());
  if (!in.headers) return fail(in.headers.error());
  if (in.key_in_query) {
    return fail(fail("an API key set to go in the query cannot be sent with a gRPC call: "
                     "set it to go in a header"));
  }
  auto meta = metadata(*in.headers);
  if (!meta) return fail(std::move(meta).error());
  auto method = describe(in, *channel, *meta, abandon);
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

  auto invoked = invoke(*channel, *method, *meta, messages, abandon);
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

}  // namespace

}  // namespace kestov::grpc

extern "C" __attribute__((visibility("default"))) const kestov::grpc::plugin::Api*
kestov_grpc_api() {
  static const kestov::grpc::plugin::Api api{kestov::grpc::plugin::kVersion,
                                             &kestov::grpc::perform,
                                             &kestov::grpc::detail::compiled_files};
  return &api;
}
