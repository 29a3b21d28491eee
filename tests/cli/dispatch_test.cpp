// The dispatcher as a user meets it: which words reach a body, and what the rest prints.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/support/program.hpp"

namespace kestov::testing {
namespace {

// The usage text as the reference copy in the source tree holds it.
std::string usage_text() {
  std::ifstream in(KESTOV_SOURCE_DIR "/tests/cli/usage.txt", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Dispatch : public Folder {};

TEST_F(Dispatch, UsageTextIsFortyOneLinesStartingWithTheTitle) {
  const std::string usage = usage_text();
  EXPECT_TRUE(usage.starts_with("Kestov CLI\n\nUSAGE:\n"));
  EXPECT_TRUE(usage.ends_with("HTTP status of 400+.\n"));
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 41);
  // The column alignment is part of the text.
  EXPECT_NE(usage.find("[--allow-writes]    serve the folder to AI agents\n"), std::string::npos);
  EXPECT_NE(usage.find("\n                         [--junit FILE.xml] [--bail]\n"),
            std::string::npos);
}

TEST_F(Dispatch, HelpWordsAndNoWordsPrintUsageOnStandardOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"help"}, {"-h"}, {"--help"}, {"help", "send", "x", "y"}, {"--help", "--bogus"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const Ran ran = kestov(args);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, usage_text());
    EXPECT_EQ(ran.err, "");
  }
}

TEST_F(Dispatch, UnrecognisedWordsAndWordCountsPrintUsageOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"Send", "GET", "http://127.0.0.1:1/"},  // case matters
      {"RUN", "a.kv.yaml"},
      {"HELP"},
      {"send", "GET"},            // no URL
      {"run"},                    // no request file
      {"tools", "a", "b"},        // exactly one target
      {"docs", "a", "b"},         // exactly one folder
      {"openapi"},                // no file
      {"mock", "f", "--port"},    // a lone --port
      {"mock", "f", "-p", "1"},   // only --port may take the third place
      {"live", "f"},              // no server address
      {"import", "a"},
      {"flow", "."},              // no flow name
      {"load"},                   // no request file
      {"Flow", ".", "smoke"},
      {"-e", "a=b"},
      {"ws"},                     // no address
      {"subscribe"},              // no request file
  };
  const std::string expected = fmt::format("error: unrecognised command\n\n{}\n", usage_text());
  for (const auto& args : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const Ran ran = kestov(args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, expected);
  }
}

}  // namespace
}  // namespace kestov::testing
