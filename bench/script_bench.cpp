// What every request of a run pays for its scripts: one pre-request and one test script, each
// in a fresh engine, on a small JSON response.
#include <benchmark/benchmark.h>

#include <utility>

#include "runs/script.hpp"

namespace {

using kestov::script::Input;

// Builds the input for either script. The flag decides two things together: whether a response is
// attached, and whether the event is named "test" or "prerequest".
Input make_input(bool with_response) {
  Input input;
  input.request = kestov::model::Request::make("GET", "https://api.test/users/{{id}}");
  input.request.name = "get user";
  input.request.headers = {{"Accept", "application/json", true}};
  if (with_response) {
    kestov::http::Response response;
    response.status = 200;
    response.status_text = "OK";
    response.headers = {{"Content-Type", "application/json"}};
    response.body = R"({"id":7,"name":"Ada","roles":["admin","dev"]})";
    response.time_ms = 12;
    response.size_bytes = 44;
    input.response = std::move(response);
  }
  // The pre-request script reads host from here: replaceIn turns '{{host}}-1' into 'api.test-1'.
  input.environment = {{"host", "api.test"}, {"token", "t0k3n"}};
  input.info = {"get user", 0, 1, with_response ? "test" : "prerequest"};
  return input;
}

constexpr const char* kPreRequest =
    "pm.environment.set('started', Date.now());\n"
    "pm.request.headers.upsert('X-Trace', pm.variables.replaceIn('{{host}}-1'));";

// All three checks sit in one pm.test call, so a run yields one entry in tests, the count the loop
// below insists on.
constexpr const char* kTest =
    "pm.test('user is returned', () => {\n"
    "  pm.response.to.have.status(200);\n"
    "  const body = pm.response.json();\n"
    "  pm.expect(body.id).to.equal(7);\n"
    "  pm.expect(body.roles).to.include('admin');\n"
    "});";

void BM_PreRequestAndTestScript(benchmark::State& state) {
  // Built once outside the timed loop and const, so each iteration does the same work and measures
  // only the two runs.
  const Input pre = make_input(false);
  const Input test = make_input(true);
  for (auto _ : state) {
    auto first = kestov::script::run(kPreRequest, pre);
    auto second = kestov::script::run(kTest, test);
    // A script that stops early would look fast, so a failed run ends the benchmark. The size is
    // tested before tests[0] is read, and the break is needed because SkipWithError does not leave
    // the loop itself.
    if (!first || !second || second->tests.size() != 1 || !second->tests[0].passed) {
      state.SkipWithError("a script run failed");
      break;
    }
    benchmark::DoNotOptimize(second->tests);
  }
}
BENCHMARK(BM_PreRequestAndTestScript)->Unit(benchmark::kMicrosecond);

// One run per iteration, against two in the benchmark above: double this figure before comparing
// them.
void BM_EmptyScript(benchmark::State& state) {
  const Input input = make_input(false);
  for (auto _ : state) {
    auto output = kestov::script::run("", input);
    benchmark::DoNotOptimize(output);
  }
}
BENCHMARK(BM_EmptyScript)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
