#pragma once
// Inside the MCP client: which server a request names, the two transports (a local program
// over pipes, a server over HTTP), and one open connection with its handshake. Used by the
// MCP modules and their tests only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "engine/http.hpp"
#include "engine/mcp.hpp"

namespace kestov::mcp {

inline constexpr std::string_view kModernVersion = "2026-07-28";
inline constexpr std::string_view kClassicVersion = "2025-11-25";

// One message line from a local program, its line feed included, and one HTTP reply body.
inline constexpr std::size_t kMaxMessageBytes = 5'000'000;
inline constexpr std::size_t kMaxReplyBytes = 5'000'000;
inline constexpr std::size_t kReplyTextChars = 500;
// The standard-error lines kept of a local program, and the characters kept of each.
inline constexpr std::size_t kErrorLines = 8;
inline constexpr std::size_t kErrorLineChars = 300;

// The waits of transports and handshakes; variables so tests can shorten them.
struct Waits {
  std::chrono::milliseconds connect{30'000};           // HTTP connect
  std::chrono::milliseconds web_handshake{60'000};     // server/discover and initialize
  std::chrono::milliseconds local_discover{10'000};    // first wait of a local program
  std::chrono::milliseconds local_handshake{120'000};  // the rest of its handshake
  std::chrono::milliseconds close_delete{5'000};       // the closing DELETE
  std::chrono::milliseconds stop_grace{2'000};         // a program's exit after its input closes
  std::chrono::milliseconds exit_lines{100};           // last stderr lines of an exited program
  std::chrono::milliseconds shell_path{5'000};         // the login shell's PATH
};
Waits& waits();

// The server a request names.
struct WebLaunch {};
struct ProcessLaunch {
  std::vector<std::string> command;                          // program, then its arguments
  std::vector<std::pair<std::string, std::string>> env;      // added to the child's environment
  std::string key;                                           // approval key, 64 hex digits
};
using Launch = std::variant<WebLaunch, ProcessLaunch>;

[[nodiscard]] Result<Launch> launch(const model::Request& request,
                                    const env::Environment& context);

// The PATH of the user's login shell, learnt once per process.
const std::optional<std::string>& shell_path();

// A running local server in a process group of its own. Dropping it kills the whole group, so
// no program it started outlives the connection.
class Process {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Process>> start(const ProcessLaunch& launch,
                                                             const env::Environment& context,
                                                             asio::any_io_executor executor);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next JSON object the program wrote; other lines are skipped.
  [[nodiscard]] asio::awaitable<Result<nlohmann::json>> read();
  [[nodiscard]] asio::awaitable<Result<void>> write(const nlohmann::json& message);
  // Closes its input, waits a little for it to exit, then kills its group.
  asio::awaitable<void> stop();

  pid_t pid() const { return pid_; }

 private:
  struct Errors {
    std::mutex mutex;
    std::deque<std::string> lines;
  };
  Process(asio::any_io_executor executor, pid_t pid, int in, int out, int err);
  static asio::awaitable<void> read_errors(std::shared_ptr<asio::posix::stream_descriptor> err,
                                           std::shared_ptr<Errors> errors);
  bool exited();

  asio::any_io_executor executor_;
  pid_t pid_;
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  std::string pending_;  // read from stdout, not yet a whole line
  std::shared_ptr<Errors> errors_;
};

// A server over HTTP.
struct Web {
  std::string url;
  http::Headers headers;  // enabled headers and auth of the request
  std::optional<std::pair<std::string, std::string>> query;
  std::optional<std::string> session;
  http::Client client;
};

struct Reply {
  std::optional<nlohmann::json> answer;
  std::uint16_t status = 0;
  std::optional<std::string> session;
  std::string text;  // the first characters of the body
};

[[nodiscard]] asio::awaitable<Result<Web>> prepare_web(const model::Request& request,
                                                       const env::Environment& context);
[[nodiscard]] asio::awaitable<Result<Reply>> post(Web& web, const nlohmann::json& message,
                                                  const http::Headers& extra,
                                                  std::chrono::milliseconds limit);

// Whether `message` answers the request with `id`.
bool answers(const nlohmann::json& message, std::uint64_t id);
nlohmann::json request_message(std::uint64_t id, std::string_view method, nlohmann::json params);
nlohmann::json meta(std::string_view version);
nlohmann::json client_info();

class Connection {
 public:
  [[nodiscard]] static asio::awaitable<Result<std::unique_ptr<Connection>>> open(
      const model::Request& request, const env::Environment& context);

  [[nodiscard]] asio::awaitable<Result<nlohmann::json>> exchange(
      std::string_view method, nlohmann::json params, std::chrono::milliseconds limit,
      const http::Headers& extra = {});
  [[nodiscard]] asio::awaitable<Result<std::vector<Tool>>> tools();
  asio::awaitable<std::vector<Tool>> extras(std::string_view method, std::string_view member,
                                            std::string_view kind);
  asio::awaitable<void> close();

  bool web() const { return std::holds_alternative<Web>(transport_); }
  bool modern() const { return modern_; }
  const std::string& version() const { return version_; }
  const std::string& server() const { return server_; }
  const nlohmann::json& capabilities() const { return capabilities_; }
  Result<Process*> process();

 private:
  explicit Connection(std::variant<Web, std::unique_ptr<Process>> transport)
      : transport_(std::move(transport)) {}
  asio::awaitable<Result<void>> handshake();
  asio::awaitable<Result<void>> web_handshake();
  asio::awaitable<Result<void>> local_handshake();
  asio::awaitable<Result<void>> finish_classic(const nlohmann::json& answer);
  asio::awaitable<Result<nlohmann::json>> local_exchange(Process& process,
                                                         const nlohmann::json& message,
                                                         std::uint64_t id);
  bool modern_from(const nlohmann::json& answer);
  void name_server(const nlohmann::json& info);

  std::variant<Web, std::unique_ptr<Process>> transport_;
  std::string version_;
  std::string server_;
  nlohmann::json capabilities_;
  std::uint64_t next_id_ = 0;
  bool modern_ = false;
};

}  // namespace kestov::mcp
