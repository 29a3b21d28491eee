#pragma once
// How the command line shows what its subcommands produced: a response, a run's outcome, the
// items and counts of a test suite, a load test's summary, a flow's steps and the events of a
// socket session. What a server sent is shown on a terminal with its controls escaped; a pipe
// or a file gets the bytes as they came.

namespace kestov::flow { struct Report; }
namespace kestov::http { struct Response; }
namespace kestov::load { struct Summary; }
namespace kestov::runner {
struct Item;
struct Outcome;
struct Report;
}  // namespace kestov::runner
namespace kestov::ws { struct Event; }

namespace kestov {

// Whether standard output is a terminal.
bool stdout_is_terminal();

// The response line on standard error ("200 OK  ·  3 ms  ·  12 B") and the body line on
// standard output, which always ends with a newline of its own.
void print_response(const http::Response& response);

// An outcome, its secrets already masked (`runner::mask`): script logs, the response lines, one
// line per test, the error; returns whether it passed.
bool print_outcome(const runner::Outcome& outcome);

// The console report of one item (its header, logs, error and tests), written at once.
void print_item(const runner::Item& item);
// The line of counts that closes the console report.
void print_counts(const runner::Report& report);

// The summary on standard output: totals, latency figures, one line per status and error.
void print_summary(const load::Summary& summary);

// The step lines of a flow report on standard output: verdict, request, status, time, then
// each problem indented.
void print_flow(const flow::Report& report);

// Prints session events: an "in" text alone on standard output, so a pipe receives only what
// arrived; every other kind as "kind: text" on standard error. An "error" clears `ok`.
// Controls in what a server sent are escaped on the way to a terminal: always on standard
// error, and on standard output when it is a terminal.
struct EventPrinter {
  bool ok = true;
  bool on_terminal = stdout_is_terminal();
  void operator()(const ws::Event& event);
};

}  // namespace kestov
