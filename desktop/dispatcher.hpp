#pragma once
// The command protocol between the web interface and native code. A call names a command and
// passes one JSON object of arguments; it is answered exactly once, with a JSON value or an
// error text. Synchronous commands run and answer on the calling thread (the window's main
// thread); tasks run on the runtime and answer from there when their body finishes, so the
// shell that delivers answers moves them to its own thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/tree.hpp"
#include "desktop/args.hpp"

namespace kestov::secrets { class SecretStore; }

namespace kestov::desktop {

struct State;

using Json = nlohmann::ordered_json;

// One answer: `ok` with the JSON text of the value, or not with the JSON text of the error
// string. A value may carry one long text outside its JSON (a response body: escaped inside
// the JSON it would cost the page a parse of megabytes): `detached` then names its place in
// the value as a JSON pointer, the value holds null there, and `text` holds it as UTF-8, each
// invalid sequence replaced by U+FFFD as the JSON text would have it.
struct Answer {
  Answer() = default;
  Answer(bool ok, std::string json) : ok(ok), json(std::move(json)) {}

  bool ok = false;
  std::string json;
  std::string detached;
  std::string text;
};

// What the program around the dispatcher provides to command bodies.
class Host {
 public:
  virtual ~Host() = default;
  // Sends an event ("ws", "live") with its JSON payload to the interface; callable from any
  // thread, delivered on the interface's own thread in the order emitted.
  virtual void emit(std::string_view event, std::string payload) = 0;
  // The application data folder (cookie jars), created private on first use.
  [[nodiscard]] virtual Result<std::filesystem::path> data_dir() = 0;
  // The running program's file; absent when it cannot be found.
  virtual std::optional<std::filesystem::path> executable() = 0;
  // Opens an http:// or https:// address in the user's default browser, through GIO, and
  // returns once the opener has; any other address is refused unopened. Blocks briefly. Tests
  // put a fake in its place that follows the address itself.
  [[nodiscard]] virtual Result<void> open_url(std::string_view address);
};

// Everything a body may reach. All members outlive every task: the program stops the runtime
// before it lets go of the state, the host or the store.
struct Context {
  State& state;
  Host& host;
  secrets::SecretStore& secrets;
  boost::asio::io_context& runtime;
  // Where stream sessions run (Runtime::lane): one thread carries a session from step to step
  // without waking another. Null: on the runtime.
  boost::asio::io_context* lane = nullptr;
};

// What the body of a task returns: the answer, once the runtime has run it.
using Body = boost::asio::awaitable<Result<Json>>;
using SyncBody = Result<Json> (*)(Context& context, Args& args);
using TaskBody = Body (*)(Context& context, Args args);
// What a task's first try came to: an answer, given on the calling thread there and then, and
// the task never runs; or none, and the task runs as if nothing had been tried, on `executor`
// when it names one (a strand, for tasks that must start in the order they were called), else
// on the runtime.
struct FirstTried {
  std::optional<Result<Json>> answer;
  std::optional<boost::asio::any_io_executor> executor;
};
// A task's first try on the calling thread, for a task that can often answer without waiting.
// It never waits: the calling thread is the window's.
using FirstTry = FirstTried (*)(Context& context, Args& args);

// One row of the command table: exactly one of the two bodies is set. `detached`, when set,
// is the JSON pointer of the text the answer carries outside its JSON (see Answer); `first`,
// when set, is the task's first try.
struct Command {
  std::string_view name;
  SyncBody sync = nullptr;
  TaskBody task = nullptr;
  std::string_view detached = {};
  FirstTry first = nullptr;
};
constexpr Command sync(std::string_view name, SyncBody body) { return {name, body, nullptr}; }
constexpr Command task(std::string_view name, TaskBody body, std::string_view detached = {}) {
  return {name, nullptr, body, detached};
}
constexpr Command task(std::string_view name, TaskBody body, FirstTry first) {
  return {name, nullptr, body, {}, first};
}

// Every command that has a body, in table order.
std::span<const Command> table();
// The row of `name`, matched byte for byte; null when there is none.
const Command* find(std::string_view name);

struct Call {
  std::string name;
  // The argument object as the strict reader read it (see Args).
  tree::Node args;
  // Called exactly once per handled call, from the calling thread or a runtime thread.
  std::function<void(Answer)> respond;
};

// One message of the interface: {"cmd": NAME, "args": OBJECT} (args may be left out), and the
// `id` the test host's page adds (null when there is none).
struct Message {
  std::string name;
  tree::Node args = tree::Node::mapping();
  tree::Node id = tree::Node::null();
};
// The message text read once, with the strict reader whose depth cap keeps hostile nesting
// from exhausting the stack; nothing else reads it. Fails with the text to answer when it is
// no call; `id` then holds the call's id when it could be read.
[[nodiscard]] Result<Message> read_message(std::string_view text, tree::Node* id = nullptr);

// Runs `call` when its name is in the table and returns true; a synchronous command, and a
// task whose first try answered, has been answered by then, any other task will be. Returns false without answering for any other name.
bool dispatch(Context& context, Call call);

// An error text is one line for a person to read, yet many echo a value given to the command
// ("`…` is not a valid branch name"), which may be megabytes long. A longer text keeps its
// first and last characters, enough for the sentence around the value, joined by "…". The
// longest texts meant to be read whole, a server's first 500 characters after a sentence, fit.
inline constexpr std::size_t kMaxErrorChars = 1000;
inline constexpr std::size_t kErrorHeadChars = 700;
inline constexpr std::size_t kErrorTailChars = 200;
// A text argument the error repeats is cut on its own, to its first kEchoHeadChars and last
// kEchoTailChars characters around "…", once it is longer than kEchoedChars: enough to tell
// which value it was, and the sentence around it stays whole.
inline constexpr std::size_t kEchoedChars = 100;
inline constexpr std::size_t kEchoHeadChars = 70;
inline constexpr std::size_t kEchoTailChars = 30;

// A text argument of a call that its error may repeat: one longer than kEchoedChars
// characters, known by its length and its ends, with the cut form it is shown in.
struct Echo {
  std::size_t bytes = 0;
  std::string head, tail;  // its first and last bytes
  std::string shown;
};
// The long text arguments of a call (`args`, at any depth), longest first; taken before the
// body runs, as a task's body owns its arguments.
std::vector<Echo> echoes(const tree::Node& args);

// `text` as an answer shows it: each of `echoed` that it repeats cut to its shown form, on one
// line with control characters escaped, and past kMaxErrorChars characters its head and tail.
std::string shown_error(std::string text, const std::vector<Echo>& echoed = {});

// The answer for a name the table does not hold; a long name is cut as an echoed value is.
std::string not_found(std::string_view name);
// A core error as the interface shows it.
std::string error_text(const Error& error);
// The answer of a body's result; with `detached`, the text at that JSON pointer, when the value
// holds one there, travels outside the JSON. An error is shown with `echoed` cut.
Answer answer(Result<Json> result, std::string_view detached = {},
              const std::vector<Echo>& echoed = {});

// The answer as one message to the page: {"ok":true,"value":…} or {"ok":false,"error":…},
// with "id":ID before "ok" when `id` (JSON text) is given. An answer with a detached text
// starts {"detached":POINTER, and the text follows the envelope after a line feed: compact
// JSON holds none, so the page parses only the envelope and takes the rest as it is.
std::string message_text(const Answer& answer, std::string_view id = {});

// The answer as one or more messages, for a transport that takes a long message worse than
// several short ones (the test host's WebSocket: Chromium reads a multi-megabyte message in one
// task that holds the page for a tenth of a second and more). A detached text longer than
// `piece_bytes` (at least 4) is cut into pieces of at most that many bytes, each ending on a
// whole UTF-8 sequence: the first message is message_text's envelope with "pieces":N after
// "detached", its line feed and the first piece; the N-1 messages after it hold the other
// pieces as they are, and must reach the page in order, with nothing between them. Any other
// answer is message_text's one message.
std::vector<std::string> message_pieces(const Answer& answer, std::string_view id,
                                        std::size_t piece_bytes);

}  // namespace kestov::desktop
