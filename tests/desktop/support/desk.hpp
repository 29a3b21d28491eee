#pragma once
// A dispatcher context over fresh state, an in-memory secret store, a host that records
// events, and an io_context the test runs itself, so task commands run when the test says.

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/protocol.hpp"
#include "desktop/state.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop::testing {

class Desk : public Host {
 protected:
  void emit(std::string_view event, std::string payload) override {
    const auto& described = protocol::kEvents;
    EXPECT_NE(std::find(std::begin(described), std::end(described), event), std::end(described))
        << "the event " << event << " is not in desktop/protocol.json";
    events_.emplace_back(std::string(event), std::move(payload));
  }
  Result<std::filesystem::path> data_dir() override { return data_; }
  std::optional<std::filesystem::path> executable() override { return executable_; }

  static nlohmann::json args(nlohmann::json object) { return object; }

  // Runs one call to its answer: a task by running the runtime until it has none left.
  Answer call(std::string_view name, const char* args = "{}") {
    return call(name, nlohmann::json::parse(args));
  }
  Answer call(std::string_view name, const nlohmann::json& args) {
    return run(name, json::from_value(args));
  }
  // The call as the window passes it: the whole message text read by the shell's reader, so
  // keys given twice reach the readers.
  Answer call_message(std::string_view name, std::string_view args_text) {
    const std::string message = fmt::format(R"({{"cmd":{},"args":{}}})",
                                            nlohmann::json(std::string(name)).dump(), args_text);
    auto read = read_message(message);
    if (!read) return {false, nlohmann::json(error_text(read.error())).dump()};
    return run(read->name, std::move(read->args));
  }
  Answer run(std::string_view name, tree::Node args) {
    std::optional<Answer> got;
    const bool handled =
        dispatch(*use_, {std::string(name), std::move(args), [&](Answer a) { got = a; }});
    if (!handled) return {false, "not handled"};
    runtime_.restart();
    runtime_.run();
    if (!got) return Answer{false, "no answer"};
    return whole(std::move(*got));
  }
  // The answer as the page reads it: a detached text back in its place in the value.
  static Answer whole(Answer got) {
    if (got.detached.empty()) return got;
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(got.json);
    EXPECT_TRUE(value[nlohmann::ordered_json::json_pointer(got.detached)].is_null())
        << "the detached text's place holds " << got.json;
    value[nlohmann::ordered_json::json_pointer(got.detached)] = std::move(got.text);
    return {got.ok, json::dump(value)};
  }

  State state_;
  secrets::MemoryStore store_;
  boost::asio::io_context runtime_;
  std::filesystem::path data_;
  std::optional<std::filesystem::path> executable_;
  std::vector<std::pair<std::string, std::string>> events_;
  Context context_{state_, *this, store_, runtime_};
  // The context calls run in; a test may point it at one with another secret store.
  Context* use_ = &context_;
};

}  // namespace kestov::desktop::testing
