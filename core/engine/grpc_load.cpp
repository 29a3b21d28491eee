// Finding and loading the gRPC module, once, at the first gRPC request.
#include "engine/grpc_plugin.hpp"

#include <dlfcn.h>

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/grpc.hpp"
#include "workspace/storage.hpp"

namespace kestov::embedded {
std::string_view reflection_v1();
std::string_view reflection_v1alpha();
}  // namespace kestov::embedded

namespace kestov::grpc {
namespace plugin {
namespace {

// The core functions the module calls. A program links only the parts of the core it uses
// itself; naming them here makes every program that can load the module hold them too (the
// member functions it calls sit in the same object files as these).
[[gnu::used]] const void* const kCalledByTheModule[] = {
    reinterpret_cast<const void*>(
        static_cast<Result<std::string> (*)(const std::filesystem::path&, std::uint64_t)>(
            &fs::read_bytes)),
    reinterpret_cast<const void*>(
        static_cast<Result<std::filesystem::path> (*)(const std::filesystem::path&,
                                                      std::string_view)>(&storage::resolved)),
    reinterpret_cast<const void*>(&url::parse),
    reinterpret_cast<const void*>(&grpc::http_status),
    reinterpret_cast<const void*>(&grpc::status_error),
    reinterpret_cast<const void*>(static_cast<Error (*)(std::string_view)>(&grpc::fail)),
    reinterpret_cast<const void*>(&grpc::code_name),
    reinterpret_cast<const void*>(static_cast<std::string (*)(const nlohmann::json&)>(&json::dump)),
    reinterpret_cast<const void*>(&json::parse),
    reinterpret_cast<const void*>(
        static_cast<nlohmann::json (*)(const tree::Node&)>(&json::to_value)),
    reinterpret_cast<const void*>(&text::lossy_utf8),
    reinterpret_cast<const void*>(&text::ascii_lower),
    reinterpret_cast<const void*>(&text::trim),
    reinterpret_cast<const void*>(&Error::last_os_error),
    reinterpret_cast<const void*>(
        static_cast<Result<std::filesystem::path> (*)(const std::filesystem::path&,
                                                      std::string_view)>(&storage::inside)),
    reinterpret_cast<const void*>(&embedded::reflection_v1),
    reinterpret_cast<const void*>(&embedded::reflection_v1alpha),
};

struct Loaded {
  const Api* api = nullptr;
  std::string error;
  void* handle = nullptr;  // for the module's other tables
};

// Beside the running program first, so a built or installed program finds its own module;
// then the build folder, where the test programs (one folder below) find it.
std::vector<std::filesystem::path> candidates() {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) out.push_back(self.parent_path() / kFile);
#ifdef KESTOV_PLUGIN_DIR
  out.push_back(std::filesystem::path(KESTOV_PLUGIN_DIR) / kFile);
#endif
  return out;
}

Loaded load() {
  std::string reasons;
  for (const std::filesystem::path& file : candidates()) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) continue;
    // Its references to the core resolve against the program, which exports them.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return {nullptr, why != nullptr ? why : file.string()};
    }
    using Entry = const Api* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, kEntry));
    if (entry == nullptr) return {nullptr, fmt::format("{} has no {}", file.string(), kEntry)};
    const Api* api = entry();
    if (api == nullptr || api->version != kVersion) {
      return {nullptr, fmt::format("{} is of another version of Kestov", file.string())};
    }
    return {api, {}, handle};  // never unloaded: calls may still be on their way out of it
  }
  return {nullptr, fmt::format("{} is not installed beside the program", kFile)};
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

Result<const Api*> api() {
  if (loaded().api == nullptr) return kestov::fail(grpc::fail("not available: " + loaded().error));
  return loaded().api;
}

namespace {

// A further table of the loaded module, looked up by its entry's name.
template <class Table>
Result<const Table*> table(const char* name, int version) {
  auto module = api();
  if (!module) return kestov::fail(std::move(module).error());
  using Entry = const Table* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(loaded().handle, name));
  const Table* found = entry ? entry() : nullptr;
  if (found == nullptr || found->version != version) {
    return kestov::fail(grpc::fail("not available: the module is of another version of Kestov"));
  }
  return found;
}

}  // namespace

Result<const Listing*> listing() { return table<Listing>(kListingEntry, kListingVersion); }

Result<const Streams*> streams() { return table<Streams>(kStreamsEntry, kStreamsVersion); }

}  // namespace plugin

Result<std::vector<std::string>> compiled_files(const std::filesystem::path& root,
                                                std::string_view proto) {
  auto api = plugin::api();
  if (!api) return kestov::fail(std::move(api).error());
  return (*api)->compiled_files(root, proto);
}

}  // namespace kestov::grpc
