#pragma once
// The mock server: answers HTTP requests on the loopback address from the examples saved with
// a collection's requests. The folder is read again for every request, so an example saved
// while the server runs is served at once. Only the local machine may reach it: a Host header
// naming another machine is refused (DNS rebinding), and CORS is granted to local origins only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "model/request.hpp"

namespace kestov::mock {

inline constexpr std::string_view kAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 4010;
inline constexpr std::string_view kDefaultContentType = "text/plain; charset=UTF-8";
inline constexpr std::string_view kAllowedMethods = "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS";
// The mock never looks at a request body, so it takes no large one: past this the request is
// refused with 413 before it is read whole.
inline constexpr std::size_t kMaxBody = 1 << 20;
// Header lines together; the HTTP parser refuses more with 431.
inline constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// One saved request that can be mocked.
struct Route {
  std::string method;  // upper case
  std::string path;    // normalised by path_of
  std::string name;
  model::Example example;
};

// The routes of `folder`, in the collection's order: requests with a saved example whose
// method is neither "MCP" nor "GRPC". The listing's or a load's error fails the whole call.
[[nodiscard]] Result<std::vector<Route>> routes(const std::filesystem::path& folder);

// The path part of a URL or path text, always beginning with "/" and without a trailing one:
// query and fragment dropped, scheme and host dropped, a leading "{{base}}" reference dropped.
std::string path_of(std::string_view text);

// Whether a Host or Origin value names the local machine (any port may follow).
bool local(std::string_view value);

// Of `routes`, the one with exactly `method` that fits `path` best: literal segments score,
// ":name" and "{name}" segments match any non-empty segment; ties go to the first listed.
const Route* find(const std::vector<Route>& routes, std::string_view method,
                  std::string_view path);

using Header = std::pair<std::string, std::string>;

struct Incoming {
  std::string method;  // as received
  std::string target;  // path and query as received
  std::vector<Header> headers;
};

struct Answer {
  std::uint16_t status = 200;
  std::vector<Header> headers;  // Content-Type first, then the CORS headers when granted
  std::string body;
};

// Where `answer` gets the routes from, called only when the request needs them.
using Source = std::function<Result<std::vector<Route>>()>;

// The answer to one request: Host check, CORS preflight, then the best-fitting example or a
// 404 naming the method and path.
Answer answer(const Source& source, const Incoming& request);
// The same with the routes read from `folder`.
Answer answer(const std::filesystem::path& folder, const Incoming& request);

// A running mock server: one thread of its own answers the requests one at a time, in the
// order they arrive, from a listener on 127.0.0.1.
class Server {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free port) and starts serving `folder`. A bind failure
  // is "could not listen on port <port>: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<Server>> start(std::filesystem::path folder,
                                                             std::uint16_t port);
  ~Server();  // stops the listener and joins the thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // How many accepts have failed so far (out of file descriptors, say); any thread.
  std::size_t failed_accepts() const;
  // Blocks until the serving thread ends (the server was stopped from another thread).
  void wait();
  // Stops taking requests; safe from any thread, any number of times.
  void stop();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestov::mock
