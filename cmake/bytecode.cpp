// Build-time tool: compiles one JavaScript file, as a strict global script, to QuickJS bytecode
// and writes it as a C++ source defining
//   std::span<const std::uint8_t> kestov::embedded::<name>_bytecode();
// Built from the same QuickJS library the program links, so the bytecode always matches the
// engine that reads it. A file that does not compile fails the build.
//   kestov_bytecode NAME IN.js OUT.cpp
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "quickjs.h"

namespace {

bool read_file(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

void print_exception(JSContext* context, const char* path) {
  JSValue exception = JS_GetException(context);
  const char* text = JS_ToCString(context, exception);
  std::fprintf(stderr, "%s: %s\n", path, text != nullptr ? text : "does not compile");
  if (text != nullptr) JS_FreeCString(context, text);
  JS_FreeValue(context, exception);
}

bool write_source(const char* path, const char* name, const char* from,
                  const std::uint8_t* bytes, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "// Generated from " << from << " by kestov_bytecode; edit that file instead.\n"
      << "#include <cstdint>\n#include <span>\n"
      << "namespace kestov::embedded {\n"
      << "namespace { alignas(8) const std::uint8_t k_" << name << "[] = {";
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 16 == 0) out << "\n";
    out << static_cast<unsigned>(bytes[i]) << ",";
  }
  out << "\n}; }\n"
      << "std::span<const std::uint8_t> " << name << "_bytecode() { return {k_" << name << ", "
      << size << "}; }\n"
      << "}  // namespace kestov::embedded\n";
  out.close();
  return static_cast<bool>(out);
}

// The base name the script reports in stack traces: what the engine would show for the file.
std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kestov_bytecode NAME IN.js OUT.cpp\n");
    return 2;
  }
  std::string source;
  if (!read_file(argv[2], source)) {
    std::fprintf(stderr, "%s: cannot be read\n", argv[2]);
    return 1;
  }
  JSRuntime* runtime = JS_NewRuntime();
  JSContext* context = runtime != nullptr ? JS_NewContext(runtime) : nullptr;
  if (context == nullptr) {
    std::fprintf(stderr, "the script engine could not start\n");
    if (runtime != nullptr) JS_FreeRuntime(runtime);
    return 1;
  }
  int status = 1;
  const std::string file = base_name(argv[2]);
  JSValue function = JS_Eval(context, source.c_str(), source.size(), file.c_str(),
                             JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT |
                                 JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(function)) {
    print_exception(context, argv[2]);
  } else {
    std::size_t size = 0;
    std::uint8_t* bytes = JS_WriteObject(context, &size, function, JS_WRITE_OBJ_BYTECODE);
    if (bytes == nullptr) {
      print_exception(context, argv[2]);
    } else {
      status = write_source(argv[3], argv[1], argv[2], bytes, size) ? 0 : 1;
      if (status != 0) std::fprintf(stderr, "%s: cannot be written\n", argv[3]);
      js_free(context, bytes);
    }
  }
  JS_FreeValue(context, function);
  JS_FreeContext(context);
  JS_FreeRuntime(runtime);
  return status;
}
