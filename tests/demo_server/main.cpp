// A small local API that the example collection talks to in `make demo`: a user list behind a
// bearer token, and a health check without one. It listens on 127.0.0.1 only.
//
//   kestov_demo_server [--port N] [--port-file FILE]
//
// Port 0 (the default) takes a free port; the port chosen is printed and, with --port-file,
// written to FILE once the server accepts connections.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The token the example environment's `token` variable holds in the demo.
constexpr std::string_view kToken = "demo-token";

struct Users {
  std::mutex lock;
  json list = json::array({{{"id", 1}, {"name", "Ada Lovelace"}, {"role", "admin"}},
                           {{"id", 2}, {"name", "Grace Hopper"}, {"role", "editor"}}});
};

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

bool signed_in(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Authorization") == fmt::format("Bearer {}", kToken)) return true;
  reply(res, 401, {{"error", "missing or wrong bearer token"}});
  return false;
}

void routes(httplib::Server& server, Users& users) {
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, {{"status", "ok"}});
  });
  server.Get("/users", [&users](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req, res)) return;
    std::lock_guard hold(users.lock);
    reply(res, 200, users.list);
  });
  server.Get(R"(/users/(\d+))", [&users](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req, res)) return;
    const int id = std::atoi(req.matches[1].str().c_str());
    std::lock_guard hold(users.lock);
    for (const json& user : users.list) {
      if (user["id"] == id) return reply(res, 200, user);
    }
    reply(res, 404, {{"error", fmt::format("no user {}", id)}});
  });
  server.Post("/users", [&users](const httplib::Request& req, httplib::Response& res) {
    if (!signed_in(req, res)) return;
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return reply(res, 400, {{"error", "send a JSON object with a name"}});
    }
    std::lock_guard hold(users.lock);
    json user = {{"id", users.list.size() + 1},
                 {"name", body["name"]},
                 {"role", body.value("role", "viewer")}};
    users.list.push_back(user);
    // Echoed so a test can check what the pre-request script added.
    res.set_header("X-Request-Id", req.get_header_value("X-Request-Id"));
    reply(res, 201, user);
  });
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string port_file;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
    else if (args[i] == "--port-file") port_file = args[i + 1];
  }
  httplib::Server server;
  // Headers and body go out as separate writes; without this, Nagle's algorithm holds the body
  // back until the client's delayed ACK, some 40 ms per answer on a kept-alive connection.
  server.set_tcp_nodelay(true);
  Users users;
  routes(server, users);
  if (port == 0) port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port)) port = -1;
  if (port < 0) {
    fmt::print(stderr, "demo server: cannot listen on 127.0.0.1\n");
    return 1;
  }
  fmt::print("demo server listening on http://127.0.0.1:{}\n", port);
  std::fflush(stdout);
  if (!port_file.empty()) {
    // Written whole under a temporary name, so a reader never sees half a number.
    const std::string partial = port_file + ".partial";
    std::ofstream(partial) << port << "\n";
    std::rename(partial.c_str(), port_file.c_str());
  }
  return server.listen_after_bind() ? 0 : 1;
}
