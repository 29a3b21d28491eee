#include "serve/mcp_server.hpp"
#include "workspace/leaks.hpp"
#include "support/serving.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/crypto.hpp"
#include "engine/cookies.hpp"
#include "support/scratch.hpp"
#include "support/streamed.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"

namespace kestov::mcp_server {
namespace {

using nlohmann::json;

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
  return future.get();
}

class McpServer : public testing::Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    server_.folder = folder_;
    server_.store = &store_;
    server_.jar = std::make_shared<cookies::Jar>();
  }

  std::optional<json> handle(std::string_view text) {
    return run(server_.handle(json::parse(text)));
  }
  json result(std::string_view text) {
    auto answer = handle(text);
    EXPECT_TRUE(answer && answer->contains("result")) << text;
    return answer ? (*answer)["result"] : json();
  }
  json call(std::string_view tool, json arguments) {
    return result(json{{"jsonrpc", "2.0"},
                       {"id", 1},
                       {"method", "tools/call"},
                       {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}}
                      .dump());
  }
  static std::string text_of(const json& result) { return result["content"][0]["text"]; }

  secrets::MemoryStore store_;
  Server server_;
};

TEST_F(McpServer, MessagesThatGetNoAnswer) {
  for (const char* message : {
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
           R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
           R"({"jsonrpc":"2.0","id":4,"result":{}})",
           R"({"jsonrpc":"2.0","id":4,"method":7})",
       }) {
    EXPECT_FALSE(handle(message)) << message;
  }
}

TEST_F(McpServer, AnswersKeepTheIdAndSortTheirMembers) {
  auto answer = handle(R"({"jsonrpc":"2.0","id":null,"method":"ping"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"id":null,"jsonrpc":"2.0","result":{}})");
  answer = handle(R"({"jsonrpc":"2.0","id":"a","method":"notifications/initialized"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(),
            R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":"a","jsonrpc":"2.0"})");
}

TEST_F(McpServer, InitializeNegotiatesTheVersion) {
  const struct {
    const char* asked;
    const char* agreed;
  } cases[] = {
      {R"("2024-11-05")", "2024-11-05"}, {R"("2025-06-18")", "2025-06-18"},
      {R"("2026-07-28")", "2025-11-25"}, {R"("1999-01-01")", "2025-11-25"},
      {"7", "2025-11-25"},
  };
  for (const auto& row : cases) {
    const json got = result(fmt::format(
        R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":{}}}}})", row.asked));
    EXPECT_EQ(got["protocolVersion"], row.agreed) << row.asked;
    EXPECT_EQ(got["serverInfo"], json({{"name", "kestov"}, {"version", "0.1.0"}}));
    EXPECT_FALSE(got.contains("resultType"));
  }
}

TEST_F(McpServer, ModernMessagesCarryHintsAndIdentity) {
  const std::string modern = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  const json ping = result(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{)" + modern + "}}");
  EXPECT_EQ(ping["resultType"], "complete");
  EXPECT_EQ(ping["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "kestov");

  const json tools = result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + modern + "}}");
  EXPECT_EQ(tools["ttlMs"], 3600000);
  EXPECT_EQ(tools["cacheScope"], "private");
  const json prompts = result(R"({"jsonrpc":"2.0","id":1,"method":"prompts/list","params":{)" + modern + "}}");
  EXPECT_EQ(prompts["ttlMs"], 0);
  const json classic = result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_FALSE(classic.contains("ttlMs"));
  EXPECT_FALSE(classic.contains("resultType"));

  const json discover = result(R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})");
  EXPECT_EQ(discover["ttlMs"], 3600000);
  EXPECT_EQ(discover["cacheScope"], "private");
  EXPECT_EQ(discover["resultType"], "complete");
  EXPECT_EQ(discover["supportedVersions"].size(), 5u);
  EXPECT_FALSE(discover.contains("serverInfo"));

  auto refused = handle(
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2030-01-01"}}})");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["code"], -32022);
  EXPECT_EQ((*refused)["error"]["message"], "Unsupported protocol version");
  EXPECT_EQ((*refused)["error"]["data"]["requested"], "2030-01-01");
}

TEST_F(McpServer, ToolAndPromptTables) {
  const json tools = result(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "list_requests");
  EXPECT_EQ(tools[1]["name"], "get_request");
  EXPECT_EQ(tools[2]["name"], "send_request");
  EXPECT_TRUE(tools[1].contains("annotations"));
  EXPECT_FALSE(tools[2].contains("annotations"));

  const json explain = result(
      R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"explain_request","arguments":{"path":"a \"b\".kv.yaml"}}})");
  EXPECT_EQ(explain["messages"][0]["content"]["text"],
            "Call get_request with the path \"a \\\"b\\\".kv.yaml\" and explain what the request "
            "does, what it needs and what its tests check.");
  const json bare =
      result(R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"explain_request"}})");
  EXPECT_NE(bare["messages"][0]["content"]["text"].get<std::string>().find("path \"\" and"),
            std::string::npos);
  auto unknown = handle(R"({"jsonrpc":"2.0","id":1,"method":"prompts/get","params":{"name":"x"}})");
  EXPECT_EQ((*unknown)["error"]["message"], "Unknown prompt: x");
  unknown = handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})");
  EXPECT_EQ((*unknown)["error"]["code"], -32602);
  EXPECT_EQ((*unknown)["error"]["message"], "Unknown tool: x");
}

TEST(McpServerText, UriRoundTripsAndScrubReplacesLongestFirst) {
  EXPECT_EQ(uri("a b/c#d?e%f.kv.yaml"), "kestov:///a%20b/c%23d%3Fe%25f.kv.yaml");
  for (const char* path : {"a b.kv.yaml", "odd%20name.kv.yaml", "x?#%.kv.yaml", ""}) {
    EXPECT_EQ(path_of(uri(path)), path);
  }
  EXPECT_EQ(path_of("kestov:///x%3fy"), "x%3fy");  // only the capital form is decoded
  EXPECT_FALSE(path_of("file:///etc/passwd"));

  EXPECT_EQ(leaks::scrub("token abcdef and abc", {"abc", "abcdef"}), "token <redacted> and abc");
  EXPECT_EQ(leaks::scrub("pw hunter2hunter2", {"hunter2", "hunter2hunter2"}), "pw <redacted>");
  EXPECT_EQ(leaks::scrub("nothing", {}), "nothing");
}

TEST_F(McpServer, ShowsRequestsRedactedAndWithoutExamples) {
  write("a/secret.kv.yaml",
        "name: Secret\nmethod: GET\nurl: 'https://bob:pa55word@api.example.com/x?api_key=k123456'\n"
        "auth:\n  type: bearer\n  token: tok-1234567\n"
        "example:\n  status: 200\n  body: '{\"private\":true}'\n");
  const std::string yaml = text_of(call("get_request", {{"path", "a/secret.kv.yaml"}}));
  EXPECT_EQ(yaml.find("tok-1234567"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("pa55word"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("k123456"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("\nexample:"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("<redacted>"), std::string::npos);

  const std::string listed = text_of(call("list_requests", json::object()));
  EXPECT_EQ(listed.find("pa55word"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"path\": \"a/secret.kv.yaml\""), std::string::npos) << listed;

  for (const json& arguments : {json{{"path", "a/secret.yaml"}}, json{{"path", 7}}, json()}) {
    const json refused = call("get_request", arguments);
    EXPECT_EQ(refused["isError"], true);
    EXPECT_EQ(text_of(refused), "not a request path");
  }
  EXPECT_EQ(call("get_request", {{"path", "../outside.kv.yaml"}})["isError"], true);

  const json read = result(
      R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"kestov:///a/secret.kv.yaml"}})");
  EXPECT_EQ(read["contents"][0]["mimeType"], "application/yaml");
  EXPECT_EQ(read["contents"][0]["text"], yaml);
  auto missing = handle(
      R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"kestov:///"}})");
  EXPECT_EQ((*missing)["error"]["message"], "Resource not found");
  EXPECT_EQ((*missing)["error"]["data"]["uri"], "kestov:///");

  const json resources = result(R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})");
  ASSERT_EQ(resources["resources"].size(), 1u);
  EXPECT_EQ(resources["resources"][0]["name"], "a/secret.kv.yaml");
  EXPECT_EQ(resources["resources"][0]["description"], "GET request, with secrets blanked");
}

// A typed-in password beside JSON the value reader refuses, or after a byte order mark, in a
// body or GraphQL variables, is blanked in what get_request and resources/read show like any
// other.
TEST_F(McpServer, ShowsJsonTheValueReaderRefusesRedacted) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  // As YAML scalars: the byte order mark is written as an escape, which the file keeps.
  const std::string bodies[] = {"'" R"({"password":"PW-1","x":)" + deep + "}'",
                                R"('{"password":"PW-2","x":1e400}')",
                                R"('{"password":"PW-3","x":"\ud800"}')",
                                R"("\uFEFF{\"password\":\"PW-4\"}")"};
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    for (const std::string_view part :
         {"body: {}\n", "graphql:\n  query: q\n  variables: {}\n"}) {
      SCOPED_TRACE(fmt::format("{} {}", i, part));
      write("r.kv.yaml", "name: R\nmethod: POST\nurl: http://x.test\n" +
                             fmt::format(fmt::runtime(part), bodies[i]));
      const std::string yaml = text_of(call("get_request", {{"path", "r.kv.yaml"}}));
      EXPECT_NE(yaml.find("<redacted>"), std::string::npos) << yaml;
      EXPECT_EQ(yaml.find("PW-"), std::string::npos) << yaml;
      const json read = result(R"({"jsonrpc":"2.0","id":1,"method":"resources/read",)"
                               R"("params":{"uri":"kestov:///r.kv.yaml"}})");
      EXPECT_EQ(read["contents"][0]["text"], yaml);
    }
  }
}

TEST_F(McpServer, AnEmptyFolderListsNothing) {
  const json listed = call("list_requests", json::object());
  EXPECT_EQ(text_of(listed), "[]");
  EXPECT_EQ(listed["isError"], false);
}

// --- sends, against a local server ---

class McpSend : public McpServer {
 protected:
  void SetUp() override {
    McpServer::SetUp();
    http_.Get("/echo", [this](const httplib::Request& request, httplib::Response& response) {
      ++hits_;
      response.set_header("Set-Cookie", "sid=cookie-value-1; Path=/");
      response.set_header("Authorization", "server-side-secret");
      response.set_content(fmt::format("{{\"saw\":\"{}\",\"password\":\"p@ss-word\"}}",
                                       request.get_header_value("X-Key")),
                           "application/json");
    });
    http_.Get("/long", [this](const httplib::Request&, httplib::Response& response) {
      ++hits_;
      response.set_content(std::string(kMaxBodyChars + 1, 'y'), "text/plain");
    });
    http_.Get("/exact", [this](const httplib::Request&, httplib::Response& response) {
      ++hits_;
      response.set_content(std::string(kMaxBodyChars - 1, 'z') + "\u00e9", "text/plain");
    });
    http_.Get("/zeros", [this](const httplib::Request& request, httplib::Response& response) {
      ++hits_;
      kestov::testing::stream_bytes(response, std::stoull(request.get_param_value("n")), '0');
    });
    http_.Delete("/echo", [this](const httplib::Request&, httplib::Response& response) {
      ++hits_;
      response.status = 204;
    });
    // Hands back what it got in the forms servers echo them: the Authorization header as
    // sent, and X-Key percent-encoded, form-encoded, JSON-escaped and in URL-safe Base64.
    http_.Get("/mirror", [this](const httplib::Request& request, httplib::Response& response) {
      ++hits_;
      const std::string key = request.get_header_value("X-Key");
      std::string percent, form;
      for (const unsigned char c : key) {
        const bool plain = std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
        percent += plain ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
        form += plain ? std::string(1, char(c)) : c == ' ' ? "+" : fmt::format("%{:02x}", c);
      }
      response.set_content(
          fmt::format("sent {}\nurl /x?k={}\nform k={}\njson {}\nb64 {}\n",
                      request.get_header_value("Authorization"), percent, form,
                      json(key).dump(), crypto::base64url(key)),
          "text/plain");
    });
    // Hands back the whole request in every form a server may: the target as sent, each
    // parameter decoded (query and form body), and the body as sent and as a JSON string.
    const auto raw = [this](const httplib::Request& request, httplib::Response& response) {
      ++hits_;
      std::string out = fmt::format("{} {}\n", request.method, request.target);
      for (const auto& [name, value] : request.params) out += fmt::format("{}={}\n", name, value);
      for (const auto& [name, file] : request.files) {
        out += fmt::format("{}={}\n", name, file.content);
      }
      out += fmt::format("{}\n{}\n", request.body, json(request.body).dump());
      response.set_content(out, "text/plain");
    };
    http_.Get("/raw", raw);
    http_.Post("/raw", raw);
    http_.Post("/token", [this](const httplib::Request&, httplib::Response& response) {
      ++tokens_;
      response.set_content(R"({"access_token":"cc-token-abcdef","token_type":"Bearer"})",
                           "application/json");
    });
    http_.set_keep_alive_max_count(1);  // so stopping never waits out a kept-alive connection
    port_ = serving_.start(http_);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    serving_.stop();
    McpServer::TearDown();
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }

  httplib::Server http_;
  int port_ = 0;
  kestov::testing::Serving serving_;
  std::atomic<int> hits_ = 0;
  std::atomic<int> tokens_ = 0;
};

// The server judges a request path as every command does, by where it leads: a link into a
// hidden folder, or a file link to a hidden request, is refused, and nothing there is sent.
TEST_F(McpSend, LinksIntoHiddenNamesAreNeitherShownNorSent) {
  const std::string hidden = fmt::format("name: Hidden\nmethod: GET\nurl: {}\n", url("/raw"));
  write(".hidden/x.kv.yaml", hidden);
  std::filesystem::create_directory_symlink(".hidden", folder_ / "hidlink");
  std::filesystem::create_symlink(".hidden/x.kv.yaml", folder_ / "flink.kv.yaml");
  for (std::string_view path : {".hidden/x.kv.yaml", "hidlink/x.kv.yaml", "flink.kv.yaml"}) {
    SCOPED_TRACE(path);
    const std::string refused = fmt::format("parse error: path escapes the collection: {}", path);
    for (std::string_view tool : {"get_request", "send_request"}) {
      const json answer = call(tool, {{"path", path}});
      EXPECT_EQ(answer["isError"], true);
      EXPECT_EQ(text_of(answer), refused);
    }
  }
  EXPECT_EQ(hits_, 0);
}

TEST_F(McpSend, ReadingRequestsAreSentAndSecretsBlanked) {
  write("environments/dev.env.yaml",
        "name: dev\nvariables:\n- key: apiKey\n  secret: true\n- key: short\n  value: abc\n");
  ASSERT_TRUE(store_.set(environments::account(folder_, "dev", "apiKey"), "sk-live-98765"));
  server_.env = "dev";
  write("echo.kv.yaml", fmt::format(
      "name: Echo\nmethod: get\nurl: '{}'\nheaders:\n- key: X-Key\n  value: '{{{{apiKey}}}}'\n"
      "  enabled: true\ntests: |\n  pm.test(\"fails\", () => pm.expect(1).to.eql(2));\n",
      url("/echo")));

  const json sent = call("send_request", {{"path", "echo.kv.yaml"}});
  const std::string text = text_of(sent);
  EXPECT_EQ(hits_, 1);
  EXPECT_EQ(sent["isError"], false);  // failed tests are no tool error
  EXPECT_TRUE(text.starts_with("status: 200 OK\ntime: ")) << text;
  EXPECT_EQ(text.find("sk-live-98765"), std::string::npos) << text;   // the keychain value
  EXPECT_EQ(text.find("cookie-value-1"), std::string::npos) << text;  // set-cookie hidden
  EXPECT_EQ(text.find("server-side-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("p@ss-word"), std::string::npos) << text;       // secret-looking member
  EXPECT_NE(text.find("test failed: fails ("), std::string::npos) << text;
}

TEST_F(McpSend, EchoedSecretsAreBlankedInTheirEncodedFormsAndFetchedTokensToo) {
  write("environments/dev.env.yaml", "name: dev\nvariables:\n- key: apiKey\n  secret: true\n");
  const std::string key = "sk live/\"98&7~x";
  ASSERT_TRUE(store_.set(environments::account(folder_, "dev", "apiKey"), key));
  server_.env = "dev";
  const std::string header = "headers:\n- key: X-Key\n  value: '{{apiKey}}'\n  enabled: true\n";
  const std::string mirror = url("/mirror");
  const std::string port = std::to_string(port_);
  const struct {
    std::string name, auth;
    std::vector<std::string> hidden;  // none of these may reach the agent
    std::string address;
  } cases[] = {
      {"basic", "auth:\n  type: basic\n  username: ann\n  password: s3cret-pass\n",
       {"s3cret-pass", crypto::base64("ann:s3cret-pass")}, mirror},
      {"bearer", "auth:\n  type: bearer\n  token: tok-1234567\n", {"tok-1234567"}, mirror},
      {"client-credentials",
       fmt::format("auth:\n  type: oauth2\n  token_url: '{}'\n  client_id: app\n"
                   "  client_secret: cs-0000\n", url("/token")),
       {"cc-token-abcdef"}, mirror},
      // Credentials in the address go out as a Basic header the client makes of them.
      {"address", "", {"LiteralPw99", "YWRtaW46TGl0ZXJhbFB3OTk"},
       "http://admin:LiteralPw99@127.0.0.1:" + port + "/mirror"},
      {"encoded-address", "", {"p@ss/word-1", "p%40ss%2Fword-1", crypto::base64("ann:p@ss/word-1")},
       "http://ann:p%40ss%2Fword-1@127.0.0.1:" + port + "/mirror?echo=1"},
  };
  const std::vector<std::string> key_forms = {
      key, "sk%20live%2F%2298%267~x", "sk+live%2f%2298%267~x", "sk live/\\\"98&7~x",
      crypto::base64url(key)};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    write(row.name + ".kv.yaml", fmt::format("name: M\nmethod: GET\nurl: '{}'\n{}{}",
                                             row.address, header, row.auth));
    const int before = hits_;
    const std::string text = text_of(call("send_request", {{"path", row.name + ".kv.yaml"}}));
    EXPECT_EQ(hits_, before + 1);
    EXPECT_NE(text.find("sent "), std::string::npos) << text;
    for (const std::string& secret : row.hidden) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    }
    for (const std::string& form : key_forms) {
      EXPECT_EQ(text.find(form), std::string::npos) << form << "\n" << text;
    }
  }
  EXPECT_EQ(tokens_, 1);
  // Short values stay, encoded or not: "abc" and its forms are ordinary text.
  EXPECT_EQ(leaks::scrub("YWJj abc", {"abc"}), "YWJj abc");
  EXPECT_EQ(leaks::scrub("a%20b%2Fcd a+b%2fcd", {"a b/cd"}), "<redacted> <redacted>");
}

// What get_request shows blanked never comes back in clear from a server that echoes the
// request: a query value, a form-encoded body's field, a form part, a JSON body's member and a
// GraphQL variable, as sent and as the server decodes them.
TEST_F(McpSend, TypedInCredentialsAreBlankedInTheAnswer) {
  server_.options.allow_writes = true;
  const std::string raw = url("/raw");
  const struct {
    std::string name, yaml;
    std::vector<std::string> hidden;
  } cases[] = {
      {"query", fmt::format("method: GET\nurl: '{}?api_key=QUERY%2FLIT1&a=1'\n", raw),
       {"QUERY%2FLIT1", "QUERY/LIT1"}},
      {"json",
       fmt::format("method: POST\nurl: '{}'\nbody: '{}'\n", raw,
                   R"({"password":"BODY\"LIT2","n":1e400})"),
       {"BODY\"LIT2", "BODY\\\"LIT2"}},
      // A member written with escapes is echoed so, as get_request never shows it.
      {"json-escaped",
       fmt::format("method: POST\nurl: '{}'\nbody: '{}'\n", raw, R"({"password":"ESC\u004cLIT7"})"),
       {"ESC\\u004cLIT7", "ESCLLIT7"}},
      // A byte order mark before the JSON body, which the server reads past.
      {"json-bom", fmt::format("method: POST\nurl: '{}'\nbody: \"\\uFEFF{{\\\"password\\\":"
                               "\\\"BOM-LIT6\\\"}}\"\n", raw),
       {"BOM-LIT6"}},
      {"form-body",
       fmt::format("method: POST\nurl: '{}'\nbody: 'user=a&password=FORM+LIT%213'\n", raw),
       {"FORM+LIT%213", "FORM LIT!3", "FORM+LIT!3"}},
      {"form-part",
       fmt::format("method: POST\nurl: '{}'\nform:\n- key: secret\n  value: PART-LIT4\n"
                   "  file: false\n  enabled: true\n", raw),
       {"PART-LIT4"}},
      {"graphql", fmt::format("method: POST\nurl: '{}'\ngraphql:\n  query: 'query {{ a }}'\n"
                              "  variables: '{{\"apiKey\":\"GQL-LIT5\"}}'\n", raw),
       {"GQL-LIT5"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    write(row.name + ".kv.yaml", "name: R\n" + row.yaml);
    const std::string shown = text_of(call("get_request", {{"path", row.name + ".kv.yaml"}}));
    EXPECT_NE(shown.find("<redacted>"), std::string::npos) << shown;
    const int before = hits_;
    const std::string text = text_of(call("send_request", {{"path", row.name + ".kv.yaml"}}));
    EXPECT_EQ(hits_, before + 1) << text;
    EXPECT_NE(text.find("<redacted>"), std::string::npos) << text;
    for (const std::string& secret : row.hidden) {
      EXPECT_EQ(shown.find(secret), std::string::npos) << secret << "\n" << shown;
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    }
  }
}

TEST_F(McpSend, WritingAndConnectionRequestsAreRefused) {
  write("post.kv.yaml", fmt::format("name: P\nmethod: POST\nurl: '{}'\n", url("/echo")));
  write("ws.kv.yaml", "name: W\nmethod: WS\nurl: ws://127.0.0.1:1/\n");
  write("stream.kv.yaml", fmt::format(
      "name: S\nmethod: GET\nurl: '{}'\nheaders:\n- key: ' Accept '\n  value: Text/Event-Stream\n"
      "  enabled: true\n", url("/echo")));
  write("sneaky.kv.yaml", fmt::format(
      "name: Sneaky\nmethod: GET\nurl: '{}'\npre_request: |\n  pm.request.method = 'DELETE';\n",
      url("/echo")));
  // The kind words count in any letter case here, though a send takes only the exact ones.
  write("mcp.kv.yaml", "name: M\nmethod: mcp\nurl: 'npx some-server'\n");
  write("ws-case.kv.yaml", "name: W\nmethod: Ws\nurl: ws://127.0.0.1:1/\n");
  write("grpc.kv.yaml", fmt::format("name: G\nmethod: grpc\nurl: '{}'\n", url("/echo")));
  const struct {
    const char* path;
    const char* text;
  } cases[] = {
      {"post.kv.yaml",
       "POST may change data. The user can allow it by starting the server with --allow-writes"},
      {"ws.kv.yaml", "WS connections cannot be sent from here"},
      {"stream.kv.yaml", "GET connections cannot be sent from here"},
      {"sneaky.kv.yaml",
       "error: DELETE may change data. The user can allow it by starting the server with "
       "--allow-writes\n"},
      {"mcp.kv.yaml", "MCP connections cannot be sent from here"},
      {"ws-case.kv.yaml", "WS connections cannot be sent from here"},
      {"grpc.kv.yaml",
       "GRPC may change data. The user can allow it by starting the server with --allow-writes"},
  };
  for (const auto& row : cases) {
    const json refused = call("send_request", {{"path", row.path}});
    EXPECT_EQ(refused["isError"], true) << row.path;
    EXPECT_EQ(text_of(refused), row.text) << row.path;
  }
  EXPECT_EQ(hits_, 0);

  server_.options.allow_writes = true;
  EXPECT_EQ(call("send_request", {{"path", "sneaky.kv.yaml"}})["isError"], false);
  EXPECT_EQ(text_of(call("send_request", {{"path", "ws.kv.yaml"}})),
            "WS connections cannot be sent from here");
  EXPECT_EQ(hits_, 1);
}

TEST_F(McpSend, LongBodiesAreCutAtTwentyThousandCharacters) {
  write("long.kv.yaml", fmt::format("name: L\nmethod: GET\nurl: '{}'\n", url("/long")));
  write("exact.kv.yaml", fmt::format("name: E\nmethod: GET\nurl: '{}'\n", url("/exact")));
  const std::string cut = text_of(call("send_request", {{"path", "long.kv.yaml"}}));
  EXPECT_TRUE(cut.ends_with("\n" + std::string(kMaxBodyChars, 'y') + "\n\u2026 (cut)\n")) << cut.substr(0, 200);
  const std::string exact = text_of(call("send_request", {{"path", "exact.kv.yaml"}}));
  EXPECT_TRUE(exact.ends_with("z\u00e9\n")) << exact.substr(exact.size() - 20);
}

// What a send for the agent holds is bounded far below what a send from the terminal may hold:
// the agent is shown only the body's first characters, compressed on the wire or not.
TEST_F(McpSend, ACodedAnswerPastTheAgentsDecodedCapFailsTheSend) {
  // Only what a coding makes the server decode is held to the agent's cap; a body sent as it
  // is keeps the engine's cap and is cut for the agent as any long body is.
  struct Case { std::uint64_t bytes; std::string coding; bool fits; };
  const Case cases[] = {
      {kMaxSentBodyBytes, "gzip", true},
      {kMaxSentBodyBytes + 1, "gzip", false},
      {kMaxSentBodyBytes + 1, "identity", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.bytes, c.coding));
    write("big.kv.yaml", fmt::format("name: Big\nmethod: GET\nurl: '{}'\nheaders:\n"
                                     "- key: Accept-Encoding\n  value: {}\n",
                                     url(fmt::format("/zeros?n={}", c.bytes)), c.coding));
    const json sent = call("send_request", {{"path", "big.kv.yaml"}});
    EXPECT_EQ(sent["isError"], !c.fits);
    const std::string text = text_of(sent);
    if (c.fits) {
      EXPECT_TRUE(text.ends_with("\n" + std::string(kMaxBodyChars, '0') + "\n\u2026 (cut)\n"))
          << text.substr(0, 300);
    } else {
      EXPECT_EQ(text, fmt::format("error: request failed: error decoding response body: the "
                                  "decoded response body is larger than {} MB\n",
                                  kMaxSentBodyBytes >> 20));
    }
  }
}

TEST_F(McpSend, ScriptChangesCarryOverAndFailedSendsAreErrors) {
  write("set.kv.yaml", fmt::format(
      "name: Set\nmethod: GET\nurl: '{}'\npre_request: |\n  pm.environment.set('seen', 'yes');\n",
      url("/echo")));
  write("read.kv.yaml", fmt::format(
      "name: Read\nmethod: GET\nurl: '{}'\ntests: |\n"
      "  pm.test('seen', () => pm.expect(pm.environment.get('seen')).to.eql('yes'));\n",
      url("/echo")));
  write("dead.kv.yaml", "name: Dead\nmethod: GET\nurl: 'http://127.0.0.1:1/'\n");
  EXPECT_EQ(call("send_request", {{"path", "set.kv.yaml"}})["isError"], false);
  EXPECT_NE(text_of(call("send_request", {{"path", "read.kv.yaml"}})).find("test passed: seen"),
            std::string::npos);

  const json dead = call("send_request", {{"path", "dead.kv.yaml"}});
  EXPECT_EQ(dead["isError"], true);
  EXPECT_TRUE(text_of(dead).starts_with("error: ")) << text_of(dead);
}

// A keychain that breaks once the request has gone out.
class BreaksAfterTheSend final : public secrets::SecretStore {
 public:
  explicit BreaksAfterTheSend(const std::atomic<int>& hits) : hits_(hits) {}
  Result<std::optional<std::string>> get(std::string_view) override {
    if (hits_ > 0) return fail(Error::message("keychain: the keyring went away"));
    return std::optional<std::string>("sk-live-98765");
  }
  Result<void> set(std::string_view, std::string_view) override { return {}; }
  Result<void> remove(std::string_view) override { return {}; }

 private:
  const std::atomic<int>& hits_;
};

TEST_F(McpSend, ASentRequestKeepsItsOutcomeWhenTheSecretsCannotBeReadAgain) {
  write("environments/dev.env.yaml", "name: dev\nvariables:\n- key: apiKey\n  secret: true\n");
  write("echo.kv.yaml", fmt::format(
      "name: Echo\nmethod: GET\nurl: '{}'\nheaders:\n- key: X-Key\n  value: '{{{{apiKey}}}}'\n"
      "  enabled: true\n", url("/echo")));
  BreaksAfterTheSend store(hits_);
  server_.store = &store;
  server_.env = "dev";
  const json sent = call("send_request", {{"path", "echo.kv.yaml"}});
  EXPECT_EQ(hits_, 1);
  EXPECT_EQ(sent["isError"], true);
  const std::string text = text_of(sent);
  EXPECT_TRUE(text.starts_with("status: 200 OK\n")) << text;
  EXPECT_TRUE(text.ends_with("error: keychain: the keyring went away\n")) << text;
  EXPECT_EQ(text.find("sk-live-98765"), std::string::npos) << text;  // blanked with what was known
}

// --- the line loop ---

class McpLines : public testing::Scratch {
 protected:
  // Serves `input` and returns what was written and how the loop ended.
  std::pair<std::string, Result<void>> serve_text(const std::string& input) {
    const auto in_path = write("in.txt", input);
    const auto out_path = folder_ / "out.txt";
    const int in = ::open(in_path.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Server server;
    server.folder = folder_;
    server.store = &store_;
    server.jar = std::make_shared<cookies::Jar>();
    auto ended = run(mcp_server::serve(server, in, out));
    ::close(in);
    ::close(out);
    return {content(out_path), ended};
  }
  secrets::MemoryStore store_;
};

TEST_F(McpLines, LinesAreAnsweredInOrderAndBadJsonIsNotTheEnd) {
  const auto [out, ended] = serve_text(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n   \nnot json\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");  // no final line feed
  EXPECT_TRUE(ended);
  EXPECT_EQ(out,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(McpLines, TheLineCapCountsTheLineFeed) {
  const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"pad\":\"";
  const std::string tail = "\"}";
  const std::string fits = head + std::string(kMaxLine - 1 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(fits.size() + 1, kMaxLine);
  auto [out, ended] = serve_text(fits + "\n");
  EXPECT_TRUE(ended);
  EXPECT_EQ(out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  std::tie(out, ended) = serve_text("x" + fits + "\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  ASSERT_FALSE(ended);
  EXPECT_EQ(to_string(ended.error()), "the message is too large");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace kestov::mcp_server
