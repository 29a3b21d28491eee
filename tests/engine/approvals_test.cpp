/*
 * Checks which local files a request would upload and which local program it would start, before
 * the user approves either. The fixture lays out files inside a collection, in a hidden folder and
 * outside it, and shares one context_ holding the root, the approved keys and the variables.
 * uploads() and launch() turn a request and that context into descriptions with a key. Putting an
 * upload's key into context_.approved is what makes files::read() hand over the bytes, so listing
 * comes before approving, and approving before reading.
 */
#include "engine/approvals.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/request.hpp"
#include "support/scratch.hpp"
#include "workspace/env.hpp"

namespace kestov::approvals {
namespace {
namespace stdfs = std::filesystem;

class Approvals : public kestov::testing::CollectionScratch {
 protected:
  // The base SetUp has to run first, because root_ and folder_ are used right after it. The
  // outside file goes under folder_, beside the collection and not in it.
  void SetUp() override {
    CollectionScratch::SetUp();
    context_.root = root_;
    inside_ = write("body.txt", "in").string();
    hidden_ = write(".private/key.pem", "hidden").string();
    outside_ = write_file(folder_ / "outside" / "photo.png", "out").string();
  }
  // A failed listing is recorded as a test failure and then returned as an empty list, so a row
  // that expects no uploads cannot pass by way of an error.
  std::vector<std::string> paths(const model::Request& request) {
    auto listed = uploads(request, context_);
    EXPECT_TRUE(listed) << (listed ? "" : to_string(listed.error()));
    std::vector<std::string> out;
    if (listed) {
      for (const files::Upload& upload : *listed) out.push_back(upload.path);
    }
    return out;
  }

  env::Environment context_;
  std::string inside_, hidden_, outside_;
};

TEST_F(Approvals, UploadsFollowTheBodyTheSendWouldRead) {
  using Parts = std::vector<model::FormPart>;
  struct Case {
    const char* label;
    Parts form;
    std::optional<std::string> body_file;
    bool graphql;
    std::vector<std::string> listed;
  };
  // Rows give the form, the body file, the GraphQL flag and the paths expected, in form order.
  // With parts a (outside), t (text) and b (hidden) plus a body file, the list is outside_,
  // hidden_: the text part names no file and the body file is ignored.
  const Case cases[] = {
      {"body file outside", {}, outside_, false, {outside_}},
      {"body file inside", {}, inside_, false, {}},
      {"inside a hidden folder counts as outside", {}, hidden_, false, {hidden_}},
      {"only a disabled file part, body file ignored", Parts{{"f", outside_, true, false}},
       outside_, false, {}},
      {"form parts win over the body file",
       Parts{{"a", outside_, true, true}, {"t", "text", false, true}, {"b", hidden_, true, true}},
       inside_, false, {outside_, hidden_}},
      {"a file named twice is listed twice",
       Parts{{"a", outside_, true, true}, {"b", outside_, true, true}}, {}, false,
       {outside_, outside_}},
      {"a part without a name is not sent", Parts{{"", outside_, true, true}}, {}, false, {}},
      {"GraphQL sends neither", Parts{{"a", outside_, true, true}}, outside_, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto request = model::Request::make("POST", "https://api.example.com/upload");
    request.form = c.form;
    request.body_file = c.body_file;
    if (c.graphql) request.graphql = model::GraphQl{"{ a }", ""};
    EXPECT_EQ(paths(request), c.listed);
  }
}

TEST_F(Approvals, TheListedKeyIsTheOneTheSendAccepts) {
  auto request = model::Request::make("POST", "  https://api.example.com:443/a?x=1 ");
  request.body_file = outside_;
  auto listed = uploads(request, context_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].server, "https://api.example.com");
  EXPECT_EQ((*listed)[0].key, files::upload(outside_, "https://api.example.com").key);

  // The same read is made twice, with nothing but the approved key changed between the calls, so
  // the key alone decides the outcome.
  EXPECT_FALSE(files::read(outside_, (*listed)[0].server, context_));
  context_.approved = {(*listed)[0].key};
  auto read = files::read(outside_, (*listed)[0].server, context_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, "out");

  // Another path or query keeps the key; another server changes it.
  request.url = "https://api.example.com/other";
  EXPECT_EQ((*uploads(request, context_))[0].key, (*listed)[0].key);
  request.url = "https://files.example.com/a";
  EXPECT_NE((*uploads(request, context_))[0].key, (*listed)[0].key);
}

TEST_F(Approvals, UploadFailuresAreTheTextsOfTheSend) {
  struct Case { std::string url, file, error; bool rooted; };
  const Case cases[] = {
      {"not a url", outside_, "enter a full address, starting with http:// or https://", true},
      {"https://h", "  ", "choose a file to upload", true},
      {"https://h", "rel.txt", "rel.txt: open a folder, or give the full path of the file",
       false},
      {"https://h", (folder_ / "outside").string(),
       (folder_ / "outside").string() + " is not a file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    if (!c.rooted) context_.root.reset();
    auto request = model::Request::make("PUT", c.url);
    request.body_file = c.file;
    auto listed = uploads(request, context_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(to_string(listed.error()), c.error);
  }
  // Without any file the address is never looked at.
  EXPECT_TRUE(uploads(model::Request::make("GET", "not a url"), context_));
}

TEST_F(Approvals, LaunchDescribesTheProgramOrNothingForTheWeb) {
  EXPECT_FALSE(*launch(model::Request::make("MCP", " https://mcp.example.com/mcp"), context_));
  auto request = model::Request::make("GET", "  npx -y 'some server' ");
  // Enabled headers become environment variables: " TOKEN " is trimmed and {{t}} filled in, giving
  // TOKEN=abc. The disabled header and the one with a blank name are left out.
  request.headers = {{" TOKEN ", "{{t}}", true}, {"OFF", "x", false}, {"  ", "blank", true}};
  context_.values["t"] = "abc";
  auto described = launch(request, context_);
  // Two layers are tested: the call succeeded, and it found a program to describe. For a web
  // address the first holds and the second is empty.
  ASSERT_TRUE(described && *described);
  EXPECT_EQ((*described)->command, (std::vector<std::string>{"npx", "-y", "some server"}));
  EXPECT_EQ((*described)->env,
            (std::vector<std::pair<std::string, std::string>>{{"TOKEN", "abc"}}));
  EXPECT_EQ((*described)->key.size(), 64u);

  // The key covers the filled-in values and the root. The variable goes back to "abc" before the
  // root is reset, so the second difference can come from the root alone.
  context_.values["t"] = "other";
  EXPECT_NE((*launch(request, context_))->key, (*described)->key);
  context_.values["t"] = "abc";
  context_.root.reset();
  EXPECT_NE((*launch(request, context_))->key, (*described)->key);

  request.url = "run 'open";
  EXPECT_EQ(to_string(launch(request, context_).error()),
            "parse error: the command has an unclosed quote");
  request.url = "   ";
  EXPECT_EQ(to_string(launch(request, context_).error()),
            "MCP: enter a server address or a command");
}

}  // namespace
}  // namespace kestov::approvals
