#pragma once
// The MCP server that offers one collection folder to an AI agent over standard input and
// output: JSON-RPC 2.0, one message per line. Three tools (list the saved requests, show one,
// send one), one resource per saved request and two prompts. Everything it shows has secret
// values blanked, and it sends only reading requests unless started with --allow-writes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "runs/script.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::model { struct Request; }
namespace kestov::secrets { class SecretStore; }
namespace kestov::cookies { class Jar; }
namespace kestov::runner {
struct Runnable;
struct Session;
}  // namespace kestov::runner

namespace kestov::mcp_server {

// One line including its line feed; a longer one ends the server.
inline constexpr std::size_t kMaxLine = 1'000'000;
// What the agent sees of a response body, in characters.
inline constexpr std::size_t kMaxBodyChars = 20'000;
// The most bytes a coded response body of a send made for the agent may decode to: the agent
// sees only the first kMaxBodyChars characters, and the request's test scripts read no more
// than this. A larger decoded answer fails the send, so a small compressed answer cannot make
// the server hold a gigabyte for an agent; a body sent without a coding keeps the engine's cap.
inline constexpr std::uint64_t kMaxSentBodyBytes = script::Limits{}.body;
inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr std::string_view kDefaultVersion = "2025-11-25";
inline constexpr std::string_view kUriPrefix = "kestov:///";

struct Options {
  bool allow_writes = false;
};

// The state of one server run, used by its one message task alone.
struct Server {
  std::filesystem::path folder;    // the served folder, as typed; the root of every send
  std::optional<std::string> env;  // --env
  Options options;
  secrets::SecretStore* store = nullptr;  // not owned; outlives the server
  std::shared_ptr<cookies::Jar> jar;      // one jar for every send of this server
  script::Changes changes;                // what earlier sends' scripts changed

  // --- protocol ---
  // The answer to one parsed message, or nothing (notifications, answers, batches).
  boost::asio::awaitable<std::optional<nlohmann::json>> handle(const nlohmann::json& message);
  // The result of `tools/call`, or nothing for an unknown tool.
  boost::asio::awaitable<std::optional<nlohmann::json>> call(std::string_view name,
                                                             const nlohmann::json& arguments);

  // --- what the tools and resources show ---
  [[nodiscard]] Result<std::string> list() const;
  [[nodiscard]] Result<std::string> get(std::string_view path) const;
  [[nodiscard]] Result<nlohmann::json> resources() const;

  // --- sending ---
  boost::asio::awaitable<nlohmann::json> send(std::string_view path);
  // The saved request at `path` with its folder settings, and the session it is sent in: the
  // folder as every send's collection root, `env` of the folder, the recorded changes.
  [[nodiscard]] Result<runner::Runnable> prepared(std::string_view path) const;
  // The refusal text for `request`, or nothing when it may be sent.
  std::optional<std::string> blocked(const model::Request& request) const;
  // What a send of `request` in `session` must blank in its answer, read from the request's
  // variables as they are now.
  [[nodiscard]] Result<std::vector<std::string>> secrets(const runner::Session& session,
                                                         const model::Request& request) const;
  // The same from `built`, the variables `runner::variables` just made for them.
  [[nodiscard]] Result<std::vector<std::string>> secrets(const runner::Session& session,
                                                         const model::Request& request,
                                                         const env::Environment& built) const;
};

nlohmann::json tool_list();
nlohmann::json prompt_list();
// The `prompts/get` result, or nothing for an unknown prompt.
std::optional<nlohmann::json> prompt(std::string_view name, const nlohmann::json& arguments);
nlohmann::json text_result(std::string text, bool is_error);
// The resource address of a request path, and back.
std::string uri(std::string_view path);
std::optional<std::string> path_of(std::string_view address);

// Where serve reads its lines from: a file descriptor, read without a line ever held past the
// cap. Returns the next line without its line feed; nothing at the end of input; the error
// "the message is too large" for an overlong line, or the read's I/O error.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  [[nodiscard]] Result<std::optional<std::string>> next();

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
};

// Reads messages from `in` and writes each answer to `out` (a file descriptor) until the
// input ends (success) or a line is too long or reading or writing fails (the error).
boost::asio::awaitable<Result<void>> serve(Server& server, int in, int out);

}  // namespace kestov::mcp_server
