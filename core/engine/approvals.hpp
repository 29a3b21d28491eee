#pragma once
// What a request would do outside its collection, described for the person who has to allow
// it: the files from outside the collection it would upload, and the local program an MCP
// request would start, each with its approval key. The keys are made by the very functions
// the send checks them with (files::upload inside files::read, mcp::launch before a program
// starts), so a listed key allows exactly the action listed and nothing else.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "workspace/files.hpp"

namespace kestov::env { struct Environment; }
namespace kestov::model { struct Request; }

namespace kestov::approvals {

// A local program an MCP request starts.
struct Launch {
  std::vector<std::string> command;                      // the program, then its arguments
  std::vector<std::pair<std::string, std::string>> env;  // added to its environment, in order
  std::string key;                                       // 64 lower-case hex digits
};

// The files the request's body would read from outside the collection, in the order the send
// reads them, one entry per naming (a file named twice is listed twice). The body is chosen as
// the send chooses it: nothing for GraphQL, else the enabled file parts of a form, else the
// body file. Files inside the collection need no approval and are left out. Fails with the
// text the send would fail with: a file that cannot be found, or an address with no origin
// (asked only when there is a file).
[[nodiscard]] Result<std::vector<files::Upload>> uploads(const model::Request& request,
                                                         const env::Environment& context);

// The program the request would start, whatever its method; absent when its address names a
// server on the web.
[[nodiscard]] Result<std::optional<Launch>> launch(const model::Request& request,
                                                   const env::Environment& context);

}  // namespace kestov::approvals
