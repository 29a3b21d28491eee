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
#include <google/protobuf/io/tokenizer.h>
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

std::string too_large() {
  return fmt::format("the .proto files of this request are larger than {} bytes in all",
                     kMaxProtoSourceBytes);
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

// A file's text handed to the compiler in blocks. Parsing a large file cannot be interrupted
// from outside, but it asks for each block in turn: once the send is abandoned the text ends
// there, the parse fails at once, and the compile is over long before the file would be.
class Watched : public pb::io::ZeroCopyInputStream {
 public:
  static constexpr int kBlockBytes = 64 * 1024;

  Watched(const std::string& text, const Abandon* abandon)
      : array_(text.data(), int(text.size()), kBlockBytes), abandon_(abandon) {}

  bool Next(const void** data, int* size) override {
    if (abandon_ && abandon_->abandoned()) return false;
    return array_.Next(data, size);
  }
  void BackUp(int count) override { array_.BackUp(count); }
  bool Skip(int count) override { return array_.Skip(count); }
  int64_t ByteCount() const override { return array_.ByteCount(); }

 private:
  pb::io::ArrayInputStream array_;
  const Abandon* abandon_;
};

class Quiet : public pb::io::ErrorCollector {
 public:
  void AddError(int, int, const std::string&) override {}
};

// The names a file imports, found by its tokens alone: at the top level, `import`, an optional
// `public` or `weak`, then one or more adjacent string literals, joined as the parser joins
// them. Nothing is parsed; a statement that only looks like an import is never taken for one.
std::vector<std::string> imports_of(const std::string& text) {
  pb::io::ArrayInputStream input(text.data(), int(text.size()));
  Quiet quiet;
  pb::io::Tokenizer tokens(&input, &quiet);
  using Type = pb::io::Tokenizer::TokenType;
  std::vector<std::string> names;
  int depth = 0;
  bool statement_start = true;
  bool more = tokens.Next();
  while (more) {
    const auto& token = tokens.current();
    if (depth == 0 && statement_start && token.type == Type::TYPE_IDENTIFIER &&
        token.text == "import") {
      more = tokens.Next();
      if (more && tokens.current().type == Type::TYPE_IDENTIFIER &&
          (tokens.current().text == "public" || tokens.current().text == "weak")) {
        more = tokens.Next();
      }
      std::string name;
      bool quoted = false;
      while (more && tokens.current().type == Type::TYPE_STRING) {
        pb::io::Tokenizer::ParseStringAppend(tokens.current().text, &name);
        quoted = true;
        more = tokens.Next();
      }
      if (quoted && more && tokens.current().text == ";") names.push_back(std::move(name));
      statement_start = false;
      continue;
    }
    if (token.type == Type::TYPE_SYMBOL && token.text == "{") ++depth;
    if (token.type == Type::TYPE_SYMBOL && token.text == "}" && depth > 0) --depth;
    statement_start = token.type == Type::TYPE_SYMBOL &&
                      (token.text == ";" || token.text == "{" || token.text == "}");
    more = tokens.Next();
  }
  return names;
}

// What the compiler may open: the well-known files, texts given in memory, and plain relative
// names under the collection root that no link leads out of.
class Tree : public pb::compiler::SourceTree {
 public:
  // `read_bytes` counts the collection's files among `texts`, read ahead of the compiler.
  Tree(std::optional<stdfs::path> root, std::map<std::string, std::string> texts,
       const Abandon* abandon, std::size_t read_bytes = 0)
      : root_(std::move(root)), texts_(std::move(texts)), abandon_(abandon),
        read_bytes_(read_bytes) {}

  pb::io::ZeroCopyInputStream* Open(const std::string& filename) override {
    // The map's texts stay where they are until the compiler is done, and may be opened again.
    if (auto it = texts_.find(filename); it != texts_.end()) {
      return new Watched(it->second, abandon_);
    }
    if (filename.starts_with(kWellKnown)) {
      if (const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(filename)) {
        return stream(file->DebugString());
      }
    }
    if (!root_) {
      error_ = "File not found.";
      return nullptr;
    }
    // A send past its time limit reads nothing more.
    if (abandon_ && abandon_->abandoned()) {
      error_ = "the send was abandoned";
      return nullptr;
    }
    // An import passes the check the file named by the request passes.
    auto path = storage::resolved(*root_, filename);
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
      error_ = too_large();
      return nullptr;
    }
    return stream(std::move(*text));
  }
  std::string GetLastErrorMessage() override { return error_; }

 private:
  pb::io::ZeroCopyInputStream* stream(std::string text) {
    held_.push_back(std::move(text));
    return new Watched(held_.back(), abandon_);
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

// The collection's files that `name` needs, read before anything is compiled: `name` and, by
// the import statements of each, every file it imports, directly or not. Compiling takes many
// times a file's size in memory and time, so the size rule is settled here, before the first
// file is parsed. A file that cannot be read, or is served from memory, is left to the
// compiler, which says why in its own words.
struct Gathered {
  std::map<std::string, std::string> texts;
  std::size_t bytes = 0;
};

Result<Gathered> gather(const stdfs::path& root, const std::string& name,
                        const Abandon* abandon) {
  Gathered out;
  std::vector<std::string> pending{name};
  std::set<std::string> seen{name};
  while (!pending.empty()) {
    if (abandon && abandon->abandoned()) break;  // the compiler stops at its first file
    const std::string file = std::move(pending.back());
    pending.pop_back();
    if (file.starts_with(kWellKnown) &&
        pb::DescriptorPool::generated_pool()->FindFileByName(file) != nullptr) {
      continue;
    }
    auto path = storage::resolved(root, file);
    if (!path) continue;
    auto text = read_proto(*path);
    if (!text) continue;
    out.bytes += text->size();
    if (out.bytes > kMaxProtoSourceBytes) {
      return fail(fail(too_large()));
    }
    for (std::string& imported : imports_of(*text)) {
      if (seen.insert(imported).second) pending.push_back(std::move(imported));
    }
    out.texts.emplace(file, std::move(*text));
  }
  return out;
}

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
                         const std::string& name, const Abandon* abandon = nullptr,
                         std::size_t read_bytes = 0) {
  quiet_runtime();
  auto source = std::make_shared<Pool::Source>();
  source->tree =
      std::make_unique<Tree>(std::move(root), std::move(texts), abandon, read_bytes);
  source->importer =
      std::make_unique<pb::compiler::Importer>(source->tree.get(), &source->compile_errors);
  const pb::FileDescriptor* file = source->importer->Import(name);
  // An abandoned compile saw its files cut short at a block's end, which may still parse: what
  // it built is not the files' description.
  if (abandon && abandon->abandoned()) return fail(fail("the send was abandoned"));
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
  const std::string name(proto);
  auto gathered = gather(*root, name, abandon);
  if (!gathered) return fail(std::move(gathered).error());
  return compile(root, std::move(gathered->texts), name, abandon, gathered->bytes);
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
