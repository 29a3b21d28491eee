// Server reflection: asking a server for the file descriptions behind a symbol, over the v1
// protocol with a fallback to v1alpha. The messages come from our own copies of the two
// protocol files, compiled in memory once per process, so nothing here is code-generated and
// nothing clashes with a reflection service linked into the same program.
#include "engine/grpc_detail.hpp"

#include <algorithm>
#include <cassert>
#include <set>

#include <fmt/format.h>

namespace kestov::embedded {
std::string_view reflection_v1();
std::string_view reflection_v1alpha();
}  // namespace kestov::embedded

namespace kestov::grpc::detail {
namespace {

// gRPC's own status numbers. Undecodable or unexpected replies are reported with the first; the
// second makes `reflection` try v1alpha.
constexpr int kInternal = 13;
constexpr int kUnimplemented = 12;

// The request and reply types of one protocol version.
struct Protocol {
  std::string service;
  // Owns the types behind `request` and `reply`: the factory in this pool holds both prototypes,
  // so the pool must live as long as they are used.
  PoolPtr pool;
  const pb::Message* request = nullptr;
  const pb::Message* reply = nullptr;
};

// The first call builds both versions, whichever one it asks for. Static initialisation makes that
// happen once even with several threads calling, and the returned reference stays valid until the
// program exits.
const Protocol& protocol(bool v1) {
  static const auto make = [](std::string package, std::string_view text) {
    Protocol out;
    // "v1" gives "grpc.reflection.v1.ServerReflection", from which `ask_once` forms the path
    // "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo".
    out.service = "grpc.reflection." + package + ".ServerReflection";
    auto pool = compile_text("reflection_" + package + ".proto", std::string(text));
    assert(pool && "the reflection protocol file is ours and compiles");
    out.pool = std::move(*pool);
    const auto* request = out.pool->pool->FindMessageTypeByName(
        "grpc.reflection." + package + ".ServerReflectionRequest");
    const auto* reply = out.pool->pool->FindMessageTypeByName(
        "grpc.reflection." + package + ".ServerReflectionResponse");
    out.request = out.pool->factory->GetPrototype(request);
    out.reply = out.pool->factory->GetPrototype(reply);
    return out;
  };
  static const Protocol kV1 = make("v1", embedded::reflection_v1());
  static const Protocol kV1Alpha = make("v1alpha", embedded::reflection_v1alpha());
  return v1 ? kV1 : kV1Alpha;
}

// One question to the server. `field` is looked up by name in the request type at run time, so it
// must be spelled exactly as in the protocol file.
struct Ask {
  std::string field;  // "file_containing_symbol", "file_by_filename" or "list_services"
  std::string value;
};

using Step = std::expected<void, Status>;

// Gives null for a name the message's type lacks, and the reflection calls need a real field of
// that same type, so pass only names the protocol defines.
const pb::FieldDescriptor* field(const pb::Message& message, std::string_view name) {
  return message.GetDescriptor()->FindFieldByName(std::string(name));
}

// The first reply of one reflection stream, null when the stream ended without one, or the
// status that ended it.
std::expected<std::unique_ptr<pb::Message>, Status> ask_once(const Protocol& protocol,
                                                             const Channel& channel,
                                                             const Ask& ask,
                                                             const http::Headers& metadata,
                                                             Abandon& abandon) {
  // Code 2 is not kUnimplemented, so a channel that does not become ready ends the reflection
  // without a second attempt over v1alpha.
  if (!wait_ready(channel, abandon)) {
    return std::unexpected(Status{2, "Service was not ready: transport error", {}});
  }
  std::unique_ptr<pb::Message> request(protocol.request->New());
  request->GetReflection()->SetString(request.get(), field(*request, "host"), "");
  // The questions share a oneof, so setting this field is also what tells the server which
  // question is asked.
  request->GetReflection()->SetString(request.get(), field(*request, ask.field), ask.value);
  Stream stream(channel, fmt::format("/{}/ServerReflectionInfo", protocol.service), metadata,
                abandon);
  ::grpc::ByteBuffer bytes;
  stream.write(request->SerializeAsString(), true);
  if (!stream.read(bytes)) {
    // No message came, so the final status decides: a non-zero code is an error, while code 0
    // becomes a null reply, which `exchange` takes as the end.
    auto status = stream.finish();
    if (status.code != 0) return std::unexpected(std::move(status));
    return nullptr;
  }
  // A received buffer may be split into several slices; they are joined because the parser is
  // given one contiguous string.
  std::vector<::grpc::Slice> slices;
  std::string encoded;
  if (bytes.Dump(&slices).ok()) {
    for (const auto& slice : slices) encoded.append(reinterpret_cast<const char*>(slice.begin()),
                                                    slice.size());
  }
  std::unique_ptr<pb::Message> reply(protocol.reply->New());
  if (!reply->ParseFromString(encoded)) {
    return std::unexpected(Status{kInternal, "the reflection reply could not be decoded", {}});
  }
  return reply;
}

// The state of one exchange across its streams. `requested` remembers each file name ever queued,
// so files that import the same one do not ask for it twice.
struct Exchange {
  Reflected found;
  std::vector<Ask> queue;
  std::set<std::string> requested;
};

// Appends the files of one reply that are new, then queues every dependency not yet had.
Step take_files(Exchange& exchange, const pb::Message& files) {
  const auto* reflection = files.GetReflection();
  const auto* list = field(files, "file_descriptor_proto");
  std::string scratch;
  for (int i = 0; i < reflection->FieldSize(files, list); ++i) {
    pb::FileDescriptorProto file;
    if (!file.ParseFromString(reflection->GetRepeatedStringReference(files, list, i, &scratch))) {
      return std::unexpected(Status{kInternal, "a file description could not be decoded", {}});
    }
    // A server may send a file again with a later reply; files are told apart by name and the
    // first copy is kept.
    const bool known = std::any_of(exchange.found.files.begin(), exchange.found.files.end(),
                                   [&](const auto& f) { return f.name() == file.name(); });
    if (!known) exchange.found.files.push_back(std::move(file));
  }
  // Goes over all files held so far, after the whole reply is in, so a dependency delivered in the
  // same reply is not asked for. If a.proto imports b.proto and c.proto and the reply holds a and
  // b, only c is queued.
  for (const auto& file : exchange.found.files) {
    for (const auto& dependency : file.dependency()) {
      const bool have = std::any_of(exchange.found.files.begin(), exchange.found.files.end(),
                                    [&](const auto& f) { return f.name() == dependency; });
      // The insert runs only for a file not yet held, and fails for a name queued before. A
      // dependency the server answers without delivering is therefore asked for once, and the loop
      // in `exchange` still ends.
      if (have || !exchange.requested.insert(dependency).second) continue;
      exchange.queue.push_back({"file_by_filename", dependency});
    }
  }
  return {};
}

Step take_reply(Exchange& exchange, const pb::Message& reply) {
  const auto* reflection = reply.GetReflection();
  const auto* oneof = reply.GetDescriptor()->FindOneofByName("message_response");
  const auto* which = reflection->GetOneofFieldDescriptor(reply, oneof);
  const auto unexpected = Status{kInternal, "unexpected reflection reply", {}};
  // `which` is null when the reply sets no member of the oneof, as an empty message does.
  if (!which || which->name() == "all_extension_numbers_response") {
    return std::unexpected(unexpected);
  }
  const auto& inner = reflection->GetMessage(reply, which);
  const auto* inner_reflection = inner.GetReflection();
  if (which->name() == "error_response") {
    int code = inner_reflection->GetInt32(inner, field(inner, "error_code"));
    // gRPC codes run from 0 to 16; anything else becomes 2, unknown. So 5 stays 5 and 42 turns
    // into 2. A 12 sent here leads to the v1alpha attempt just as a stream ending with 12 does.
    if (code < 0 || code > 16) code = 2;
    return std::unexpected(
        Status{code, inner_reflection->GetString(inner, field(inner, "error_message")), {}});
  }
  // Only names are collected and nothing is queued, so a listing is finished after this one reply.
  if (which->name() == "list_services_response") {
    const auto* services = field(inner, "service");
    for (int i = 0; i < inner_reflection->FieldSize(inner, services); ++i) {
      const auto& service = inner_reflection->GetRepeatedMessage(inner, services, i);
      exchange.found.services.push_back(
          service.GetReflection()->GetString(service, field(service, "name")));
    }
    return {};
  }
  return take_files(exchange, inner);
}

// Each question gets a stream of its own through `ask_once`. The queue starts with one question
// and grows as replies name missing dependencies; the first error discards what was gathered.
std::expected<Reflected, Status> exchange(const Protocol& protocol, const Channel& channel,
                                          const std::optional<std::string>& symbol,
                                          const http::Headers& metadata, Abandon& abandon) {
  Exchange state;
  state.queue.push_back(symbol ? Ask{"file_containing_symbol", *symbol}
                               : Ask{"list_services", ""});
  while (!state.queue.empty()) {
    // Taken from the back, so the newest question goes first; it is moved out before `pop_back`
    // destroys the element.
    Ask ask = std::move(state.queue.back());
    state.queue.pop_back();
    auto reply = ask_once(protocol, channel, ask, metadata, abandon);
    if (!reply) return std::unexpected(std::move(reply).error());
    // A server that hangs up without a word ends the exchange with what it gave so far; the
    // pool or the method lookup then says what is missing.
    if (!*reply) break;
    auto taken = take_reply(state, **reply);
    if (!taken) return std::unexpected(std::move(taken).error());
  }
  // A member of a local is not moved implicitly on return, so without the explicit move the files
  // would be copied.
  return std::move(state.found);
}

}  // namespace

// With a symbol the result carries the files describing it and their dependencies; without one,
// the names of the server's services.
Result<Reflected> reflection(const Channel& channel, const std::optional<std::string>& symbol,
                             const http::Headers& metadata, Abandon& abandon) {
  auto found = exchange(protocol(true), channel, symbol, metadata, abandon);
  // Only code 12 leads to v1alpha; any other failure, such as 14 for an unavailable server, is
  // reported as it is. The second exchange starts from an empty state.
  if (!found && found.error().code == kUnimplemented) {
    found = exchange(protocol(false), channel, symbol, metadata, abandon);
    if (!found && found.error().code == kUnimplemented) {
      return fail(fail("the server has no reflection service: name a .proto file instead"));
    }
  }
  if (!found) return fail(status_error(found.error()));
  return std::move(*found);
}

}  // namespace kestov::grpc::detail
