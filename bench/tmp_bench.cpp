/*
 * Repeats one pre-request and one test script in a plain loop, as many times as the first argument
 * says, and exits with 1 at the first failed run or test. It prints no times, so the measuring is
 * left to a tool outside the process.
 */
#include <cstdlib>
#include "runs/script.hpp"
int main(int argc, char** argv) {
  kestov::script::Input pre;
  pre.request = kestov::model::Request::make("GET", "https://api.test/users/{{id}}");
  pre.request.headers = {{"Accept", "application/json", true}};
  // Copied before the response is attached, so both inputs share the request but only this one has
  // a response.
  kestov::script::Input test = pre;
  kestov::http::Response r; r.status = 200; r.status_text = "OK"; r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"id":7,"name":"Ada","roles":["admin","dev"]})"; test.response = r;
  pre.info.event_name = "prerequest"; test.info.event_name = "test";
  int n = atoi(argv[1]);
  for (int i = 0; i < n; i++) {
      auto a = kestov::script::run("pm.environment.set('started', Date.now());\npm.request.headers.upsert('X-Trace', pm.variables.replaceIn('{{host}}-1'));", pre);
      auto b = kestov::script::run("pm.test('user is returned', () => {\n  pm.response.to.have.status(200);\n  const body = pm.response.json();\n  pm.expect(body.id).to.equal(7);\n  pm.expect(body.roles).to.include('admin');\n});", test);
      if (!a || !b || !b->tests[0].passed) return 1;
  }
}
