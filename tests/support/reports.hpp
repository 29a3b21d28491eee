#pragma once
// The collection behind the golden test reports (tests/cli/golden/test_report.*), for every
// binary that writes those reports: the command line and the desktop must write the same bytes.
// Header-only, so every test binary can include it as it is.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kestov::testing {

// A request file that GETs `path` below the `base` variable, with optional extra YAML lines.
inline std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("name: {}\nmethod: GET\nurl: '{{{{base}}}}{}'\n{}", path, path, extra);
}

// Every kind of test case a report shows: passed, failed and thrown cases, names that need
// escaping, and requests without tests. File names and texts, for an API that answers 200 on
// /ok and 404 on /missing.
inline std::vector<std::pair<std::string, std::string>> report_collection() {
  return {
      {"1-pass.kv.yaml",
       get("/ok", "seq: 1\ntests: |\n  pm.test(\"status is 200\", function () {\n"
                  "    pm.response.to.have.status(200);\n  });\n"
                  "  pm.test(\"line\\nbreak\\ttab\", function () {});\n")},
      {"2-fail.kv.yaml",
       get("/missing", "seq: 2\ntests: |\n  pm.test(\"says \\\"ok\\\" & <more>\", function "
                       "() {\n    pm.expect(pm.response.code).to.equal(200);\n  });\n"
                       "  pm.test(\"bare\", function () { throw 1; });\n")},
      {"3-plain.kv.yaml", get("/missing", "seq: 3\n")},
      {"4-plain.kv.yaml", get("/ok", "seq: 4\n")},
  };
}

}  // namespace kestov::testing
