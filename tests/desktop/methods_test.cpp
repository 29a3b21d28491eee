// grpc_methods through the dispatcher, from a .proto file of the open folder; the reflection
// road is tested against the gRPC test server in tests/engine.
#include "desktop/methods.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/forms.hpp"
#include "model/request.hpp"
#include "support/live_desk.hpp"

namespace kestov::desktop {
namespace {

// The fixture adds only an argument builder; the folder and the dispatcher call come from the base
// class.
class Methods : public testing::LiveDesk {
 protected:
  // Fills in just the .proto path of the gRPC part and leaves its first field empty. Without
  // `with_dir`, `dir` is still sent, but as null.
  nlohmann::json args(std::string proto, bool with_dir = true) {
    auto r = model::Request::make("GRPC", "grpc://127.0.0.1:1");
    r.grpc = model::Grpc{"", std::move(proto)};
    // Writing the request with the model's own JSON writer and parsing the text again gives the
    // command the same keys a saved model would have.
    return {{"request", nlohmann::json::parse(json::dump(model::to_json_value(r)))},
            {"globals", nlohmann::json::object()},
            {"changes", nlohmann::json::object()},
            {"dir", with_dir ? nlohmann::json(folder_.string()) : nlohmann::json(nullptr)},
            {"env", nullptr}};
  }
};

TEST_F(Methods, ListsTheFilesMethodsWithSamplesInTheirOrder) {
  std::ofstream(folder_ / "echo.proto") << R"(syntax = "proto3";
package echo;
message Say { string z = 1; int64 a = 2; Inner m = 3; }
message Inner { bool b = 1; }
service Echo {
  rpc Once(Say) returns (Say);
  rpc Many(stream Inner) returns (stream Say);
}
)";
  // Sample keys come sorted by name, not by declaration: `Say` declares z, a, m and is shown as a,
  // m, z. A client stream gets an array holding one message.
  const auto answer = call("grpc_methods", args("echo.proto"));
  ASSERT_TRUE(answer.ok) << answer.json;
  // Parsed objects compare equal whatever their key order, so the raw text is checked as well
  // below.
  EXPECT_EQ(nlohmann::json::parse(answer.json), nlohmann::json::parse(R"([
    {"name": "echo.Echo/Once", "kind": "unary",
     "sample": "{\n  \"a\": 0,\n  \"m\": {\n    \"b\": false\n  },\n  \"z\": \"\"\n}"},
    {"name": "echo.Echo/Many", "kind": "bidirectional",
     "sample": "[\n  {\n    \"b\": false\n  }\n]"}])"));
  // Members in the record's order.
  EXPECT_TRUE(answer.json.starts_with(R"([{"name":"echo.Echo/Once","kind":"unary","sample":)"));
}

TEST_F(Methods, AFileNeedsTheFolderThatHoldsIt) {
  const auto answer = call("grpc_methods", args("echo.proto", false));
  EXPECT_EQ(answer.json, nlohmann::json("gRPC: open the folder that holds the .proto file").dump());
}

}  // namespace
}  // namespace kestov::desktop
