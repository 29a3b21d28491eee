#include "cli/usage.hpp"

namespace kestov {

// Kept byte for byte: the columns line up with runs of spaces, and scripts compare it.
std::string_view usage() {
  return R"usage(Kestov CLI

USAGE:
  kestov send <METHOD> <URL> [-H 'Key: Value']... [-d BODY] [-e name=value]...
  kestov run <request.kv.yaml> [--env NAME] [-e name=value]...
  kestov test <folder> [--env NAME] [-e name=value]... [--data FILE.csv|json]
                         [--junit FILE.xml] [--bail]
  kestov mcp <folder> [--env NAME] [--allow-writes]    serve the folder to AI agents
  kestov tools <url | 'command args'>                  list an MCP server's tools
  kestov import <export file | bruno folder> <output_dir>
  kestov docs <folder>
  kestov mock <folder> [--port 4010]
  kestov ws <ws-url> [-H 'Key: Value']... [-d MESSAGE]... [--wait SECONDS]

Live collaboration (host a server yourself):
  kestov server add <data_dir> <name> <owner|editor|viewer>    prints their token once
  kestov server remove <data_dir> <name>
  kestov server members <data_dir>
  kestov server start <data_dir> [--port 4455] [--host 127.0.0.1]
  KESTOV_TOKEN=... kestov live <folder> <ws-url>             sync a folder until Ctrl-C

`run` and `test` run pre-request and test scripts. Only run collections you trust.
MCP requests that start a local program also need `--allow-commands`.
Uploading a file from outside the collection folder needs `--allow-files`.
`import` reads Postman (collections and environments), OpenAPI, Insomnia, HAR, or a Bruno folder.
`export <folder> <file.json>` writes a Postman collection.
`code <request.kv.yaml> <curl|javascript|python|go|php|http>` prints a request as code.
`test` can write `--junit out.xml` and `--html out.html`.
`monitor <folder> --every 5m [--webhook URL]` repeats `test` and reports changes.
`subscribe <request.kv.yaml> [--seconds 30]` listens to a GraphQL subscription.
`ws <url> [-d text] [-b base64]` sends messages and prints replies.
`flow <folder> <name>` runs a saved flow.
`docs <folder>` writes API.md and api-docs.html, a page you can host anywhere.
`openapi <file>` checks an OpenAPI description.
`load <request.kv.yaml> [--users 10] [--seconds 30]` load tests one request.
Network: `--insecure`, `--proxy URL`, `--client-cert host=cert.pem,key.pem`.
`--env` reads environments/NAME.env.yaml from the collection. Secrets come from this
machine's keychain; in CI, pass them with -e name=value.

Exit status 1 means a request failed: no response, a failed test or script, or (for a
request with no tests) an HTTP status of 400+.
)usage";
}

}  // namespace kestov
