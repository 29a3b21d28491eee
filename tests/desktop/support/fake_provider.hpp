#pragma once
// An AI provider on 127.0.0.1 that answers from a script, one answer per request in order,
// and records what every request carried. Both API kinds share it: it serves "/v1/messages"
// and "/chat/completions" alike, so a test sees a request that went to the wrong one by its
// recorded path.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/serving.hpp"

namespace kestov::desktop::testing {

class FakeProvider {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    httplib::Headers headers;
  };
  struct Seen {
    std::string path;
    httplib::Headers headers;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    std::string header(const std::string& name) const {
      auto found = headers.find(name);
      return found == headers.end() ? "" : found->second;
    }
    bool has(const std::string& name) const { return headers.contains(name); }
  };

  FakeProvider() {
    const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard guard(lock_);
      seen_.push_back({request.path, request.headers, request.body});
      Reply reply = replies_.empty() ? repeat_ : replies_.front();
      if (!replies_.empty()) replies_.pop_front();
      // Closed after each answer: a kept connection would hold the server's stop for seconds.
      response.set_header("Connection", "close");
      response.status = reply.status;
      for (const auto& [name, value] : reply.headers) response.set_header(name, value);
      response.set_content(reply.body, "application/json");
    };
    server_.Post(".*", handle);
    port_ = serving_.start(server_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void add(int status, std::string body, httplib::Headers headers = {}) {
    std::lock_guard guard(lock_);
    replies_.push_back({status, std::move(body), std::move(headers)});
  }
  void add(const nlohmann::json& answer) { add(200, answer.dump()); }
  // The answer once the script has run out.
  void repeat(const nlohmann::json& answer) {
    std::lock_guard guard(lock_);
    repeat_ = {200, answer.dump(), {}};
  }
  std::vector<Seen> seen() const {
    std::lock_guard guard(lock_);
    return seen_;
  }

 private:
  mutable std::mutex lock_;
  std::deque<Reply> replies_;
  Reply repeat_{500, R"({"error":{"message":"script ran out"}})", {}};
  std::vector<Seen> seen_;
  httplib::Server server_;
  kestov::testing::Serving serving_;
  int port_ = -1;
};

}  // namespace kestov::desktop::testing
