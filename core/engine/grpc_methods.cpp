// The method listing of the gRPC module, blocking: the services of a .proto file or of the
// server's reflection, each method with its call shape and a skeleton of its input message.
#include "engine/grpc_detail.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace kestov::grpc {
namespace {

namespace pb = google::protobuf;
using plugin::Inputs;

// Message fields are expanded this many levels below the input message, so a message that
// holds itself still gives a finite sample.
constexpr int kSampleDepth = 3;

constexpr std::string_view kReflectionPrefix = "grpc.reflection.";

nlohmann::json sample(const pb::Descriptor& message, int level);

// The value of one element of a field: what its type is when empty.
nlohmann::json element(const pb::FieldDescriptor& field, int level) {
  switch (field.cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return false;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      return "";
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      return field.enum_type()->value(0)->name();
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      if (level < kSampleDepth) return sample(*field.message_type(), level + 1);
      return nlohmann::json::object();
    default:  // every number type
      return 0;
  }
}

// Keys come out in byte order: nlohmann::json keeps its members sorted.
nlohmann::json sample(const pb::Descriptor& message, int level) {
  nlohmann::json out = nlohmann::json::object();
  for (int i = 0; i < message.field_count(); ++i) {
    const pb::FieldDescriptor& field = *message.field(i);
    nlohmann::json value;
    if (field.is_map()) {
      value = nlohmann::json::object();
    } else if (field.is_repeated()) {
      value = nlohmann::json::array({element(field, level)});
    } else {
      value = element(field, level);
    }
    out[field.json_name()] = std::move(value);
  }
  return out;
}

std::string_view kind_of(const pb::MethodDescriptor& method) {
  if (method.client_streaming() && method.server_streaming()) return "bidirectional";
  if (method.client_streaming()) return "client stream";
  if (method.server_streaming()) return "server stream";
  return "unary";
}

void append(const pb::ServiceDescriptor& service, std::vector<MethodInfo>& out) {
  for (int i = 0; i < service.method_count(); ++i) {
    const pb::MethodDescriptor& method = *service.method(i);
    nlohmann::json value = sample(*method.input_type(), 0);
    if (method.client_streaming()) value = nlohmann::json::array({std::move(value)});
    out.push_back({fmt::format("{}/{}", service.full_name(), method.name()),
                   std::string(kind_of(method)),
                   value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)});
  }
}

// The file's own services, then those of the files it imports, each file once.
void append_file(const pb::FileDescriptor& file, std::set<const pb::FileDescriptor*>& seen,
                 std::vector<MethodInfo>& out) {
  if (!seen.insert(&file).second) return;
  for (int i = 0; i < file.service_count(); ++i) append(*file.service(i), out);
  for (int i = 0; i < file.dependency_count(); ++i) append_file(*file.dependency(i), seen, out);
}

Result<std::vector<MethodInfo>> from_proto(const Inputs& in) {
  auto pool = detail::from_file(in.root, in.proto);
  if (!pool) return fail(std::move(pool).error());
  const pb::FileDescriptor* file = (*pool)->pool->FindFileByName(in.proto);
  std::vector<MethodInfo> out;
  std::set<const pb::FileDescriptor*> seen;
  if (file) append_file(*file, seen, out);
  return out;
}

Result<std::vector<MethodInfo>> from_server(const Inputs& in, const plugin::Channel& opened,
                                            detail::Abandon& abandon) {
  if (!opened) return fail(Error::message("the server's channel is not open"));
  const detail::Channel channel = std::static_pointer_cast<::grpc::Channel>(opened);
  if (!in.headers) return fail(in.headers.error());
  auto meta = metadata(*in.headers);
  if (!meta) return fail(std::move(meta).error());
  auto listed = detail::reflection(channel, std::nullopt, *meta, abandon);
  if (!listed) return fail(std::move(listed).error());
  std::vector<MethodInfo> out;
  for (const std::string& name : listed->services) {
    if (name.starts_with(kReflectionPrefix)) continue;
    auto found = detail::reflection(channel, name, *meta, abandon);
    if (!found) return fail(std::move(found).error());
    auto pool = detail::pool_of(std::move(found->files));
    if (!pool) return fail(std::move(pool).error());
    // The files may describe other services as well; only this one is listed under it.
    if (const auto* service = (*pool)->pool->FindServiceByName(name)) append(*service, out);
  }
  return out;
}

Result<std::vector<MethodInfo>> methods(const Inputs& in, const plugin::Channel& channel,
                                        detail::Abandon& abandon) {
  if (!in.proto.empty()) return from_proto(in);
  return from_server(in, channel, abandon);
}

}  // namespace
}  // namespace kestov::grpc

extern "C" __attribute__((visibility("default"))) const kestov::grpc::plugin::Listing*
kestov_grpc_listing() {
  static const kestov::grpc::plugin::Listing listing{kestov::grpc::plugin::kListingVersion,
                                                     &kestov::grpc::methods};
  return &listing;
}
