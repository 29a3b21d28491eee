// Method descriptions: .proto files compiled in memory under the collection root, pools of
// file descriptions a server sent, and looking a method up by its name.
#include "engine/grpc_detail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <list>
#include <map>
#include <set>

#include <fmt/format.h>
#include <google/protobuf/compiler/importer.h>
#include <google/protobuf/descriptor_database.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "workspace/storage.hpp"

namespace kestov::grpc {
namespace detail {
namespace {

namespace stdfs = std::filesystem;

// The standard files every compiler ships; their descriptions are linked into the protobuf
// runtime, so imports of them are served from memory, whatever the collection holds.
constexpr std::string_view kWellKnown = "google/protobuf/";

// The runtime would print its complaints to standard error; ours travel as errors instead.
void quiet_runtime() {
  static const bool once = [] {
    pb::SetLogHandler(nullptr);
    return true;
  }();
  (void)once;
}

// Reads one collection file for the compiler: regular files only, opened without blocking (a
// FIFO must not hang the send), at most kMaxProtoBytes.
Result<std::string> read_proto(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os_error());
  std::string out;
  struct stat st;
  Result<void> checked;
  if (::fstat(fd, &st) != 0) {
    checked = fail(Error::last_os_error());
  } else if (!S_ISREG(st.st_mode)) {
    checked = fail(Error::message("not a regular file"));
  } else if (std::size_t(st.st_size) > kMaxProtoBytes) {
    checked = fail(Error::message(fmt::format("larger than {} bytes", kMaxProtoBytes)));
  }
  if (checked) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        checked = fail(Error::last_os_error());
        break;
      }
      if (n == 0) break;
      out.append(buffer, std::size_t(n));
      if (out.size() > kMaxProtoBytes) {
        checked = fail(Error::message(fmt::format("larger than {} bytes", kMaxProtoBytes)));
        break;
      }
    }
  }
  ::close(fd);
  if (!checked) return fail(std::move(checked).error());
  return out;
}

// What the compiler may open: the well-known files, texts given in memory, and plain relative
// names under the collection root that no link leads out of.
class Tree : public pb::compiler::SourceTree {
 public:
  Tree(std::optional<stdfs::path> root, std::map<std::string, std::string> texts,
       const Abandon* abandon)
      : root_(std::move(root)), texts_(std::move(texts)), abandon_(abandon) {}

  pb::io::ZeroCopyInputStream* Open(const std::string& filename) override {
    if (auto it = texts_.find(filename); it != texts_.end()) return stream(it->second);
    if (filename.starts_with(kWellKnown)) {
      if (const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(filename)) {
        return stream(file->DebugString());
      }
    }
    if (!root_) {
      error_ = "File not found.";
      return nullptr;
    }
    // Compiling cannot be interrupted, but it asks for each file in turn: a send past its
    // time limit compiles nothing more.
    if (abandon_ && abandon_->abandoned()) {
      error_ = "the send was abandoned";
      return nullptr;
    }
    auto path = fs::resolve_under(*root_, filename);
    if (!path) {
      error_ = path.error().payload();
      return nullptr;
    }
    auto text = read_proto(*path);
    if (!text) {
      error_ = text.error().payload();
      return nullptr;
    }
    read_bytes_ += text->size();
    if (read_bytes_ > kMaxProtoSourceBytes) {
      error_ = fmt::format("the .proto files of this request are larger than {} bytes in all",
                           kMaxProtoSourceBytes);
      return nullptr;
    }
    return stream(std::move(*text));
  }
  std::string GetLastErrorMessage() override { return error_; }

 private:
  pb::io::ZeroCopyInputStream* stream(std::string text) {
    held_.push_back(std::move(text));
    return new pb::io::ArrayInputStream(held_.back().data(), int(held_.back().size()));
  }

  std::optional<stdfs::path> root_;
  std::map<std::string, std::string> texts_;
  const Abandon* abandon_;
  std::size_t read_bytes_ = 0;  // of the collection's files
  std::list<std::string> held_;  // the streams read from these until the compiler is done
  std::string error_;
};

// The compiler's messages, "file:line:column: message", joined into one line.
class CompileErrors : public pb::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& filename, int line, int column,
                const std::string& message) override {
    if (!text_.empty()) text_ += "; ";
    text_ += line < 0 ? fmt::format("{}: {}", filename, message)
                      : fmt::format("{}:{}:{}: {}", filename, line + 1, column + 1, message);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

class PoolErrors : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name,
                const pb::Message*, ErrorLocation, const std::string& message) override {
    if (!text_.empty()) text_ += "; ";
    text_ += element_name.empty() ? fmt::format("{}: {}", filename, message)
                                  : fmt::format("{}: {}: {}", filename, element_name, message);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

struct Pool::Source {
  std::unique_ptr<Tree> tree;
  CompileErrors compile_errors;
  std::unique_ptr<pb::compiler::Importer> importer;
  pb::SimpleDescriptorDatabase database;
  PoolErrors pool_errors;
  std::unique_ptr<pb::DescriptorPool> own;  // over `database`; members drop in reverse order
};

Pool::~Pool() {
  factory.reset();  // its prototypes point into the pool
}

namespace {

struct Compiled {
  PoolPtr pool;
  const pb::FileDescriptor* file = nullptr;
};

Result<Compiled> compile(std::optional<stdfs::path> root, std::map<std::string, std::string> texts,
                         const std::string& name, const Abandon* abandon = nullptr) {
  quiet_runtime();
  auto source = std::make_shared<Pool::Source>();
  source->tree = std::make_unique<Tree>(std::move(root), std::move(texts), abandon);
  source->importer =
      std::make_unique<pb::compiler::Importer>(source->tree.get(), &source->compile_errors);
  const pb::FileDescriptor* file = source->importer->Import(name);
  if (!file) {
    const auto& text = source->compile_errors.text();
    return fail(fail(text.empty() ? fmt::format("{}: the file does not compile", name) : text));
  }
  auto pool = std::make_shared<Pool>();
  pool->pool = source->importer->pool();
  pool->source = std::move(source);
  pool->factory = std::make_unique<pb::DynamicMessageFactory>(pool->pool);
  return Compiled{std::move(pool), file};
}

Result<Compiled> compile_in(const std::optional<stdfs::path>& root, std::string_view proto,
                            const Abandon* abandon = nullptr) {
  if (!root) return fail(fail("open the folder that holds the .proto file"));
  auto checked = storage::inside(*root, proto);
  if (!checked) return fail(std::move(checked).error());
  return compile(root, {}, std::string(proto), abandon);
}

}  // namespace

Result<PoolPtr> from_file(const std::optional<stdfs::path>& root, std::string_view proto,
                          const Abandon* abandon) {
  auto compiled = compile_in(root, proto, abandon);
  if (!compiled) return fail(std::move(compiled).error());
  return std::move(compiled->pool);
}

Result<PoolPtr> compile_text(const std::string& name, std::string text) {
  auto compiled = compile(std::nullopt, {{name, std::move(text)}}, name);
  if (!compiled) return fail(std::move(compiled).error());
  return std::move(compiled->pool);
}

Result<PoolPtr> pool_of(std::vector<pb::FileDescriptorProto> files) {
  quiet_runtime();
  auto source = std::make_shared<Pool::Source>();
  std::vector<std::string> names;
  for (auto& file : files) {
    names.push_back(file.name());
    if (!source->database.AddAndOwn(new pb::FileDescriptorProto(std::move(file)))) {
      return fail(fail(fmt::format("{}: a file description is given twice", names.back())));
    }
  }
  source->own = std::make_unique<pb::DescriptorPool>(&source->database, &source->pool_errors);
  // Building every file now reports a missing dependency or a clash here, not at the lookup.
  for (const auto& name : names) {
    if (source->own->FindFileByName(name)) continue;
    const auto& text = source->pool_errors.text();
    return fail(fail(text.empty() ? fmt::format("{}: the file description does not build", name)
                                  : text));
  }
  auto pool = std::make_shared<Pool>();
  pool->pool = source->own.get();
  pool->source = std::move(source);
  pool->factory = std::make_unique<pb::DynamicMessageFactory>(pool->pool);
  return pool;
}

Result<Method> find(const PoolPtr& pool, std::string_view name) {
  std::string_view text = text::trim(name);
  while (text.starts_with('/')) text.remove_prefix(1);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    return fail(fail("name the method as package.Service/Method"));
  }
  const auto missing = [&] {
    return fail(fail(fmt::format("`{}` is not in the service description", name)));
  };
  const auto* service = pool->pool->FindServiceByName(std::string(text.substr(0, slash)));
  if (!service) return missing();
  const auto method_name = text.substr(slash + 1);
  for (int i = 0; i < service->method_count(); ++i) {
    if (service->method(i)->name() == method_name) return Method{pool, service->method(i)};
  }
  return missing();
}

Result<std::vector<std::string>> compiled_files(const std::filesystem::path& root,
                                                std::string_view proto) {
  auto compiled = compile_in(root, proto);
  if (!compiled) return fail(std::move(compiled).error());
  std::vector<std::string> names;
  std::set<const google::protobuf::FileDescriptor*> seen{compiled->file};
  std::vector<const google::protobuf::FileDescriptor*> pending{compiled->file};
  while (!pending.empty()) {
    const auto* file = pending.back();
    pending.pop_back();
    names.push_back(file->name());
    for (int i = 0; i < file->dependency_count(); ++i) {
      if (seen.insert(file->dependency(i)).second) pending.push_back(file->dependency(i));
    }
  }
  return names;
}

}  // namespace detail
}  // namespace kestov::grpc
