// The two transports of the MCP client: a local program started from an argument list in a
// process group of its own, exchanging one JSON message per line, and a server over HTTP whose
// answers come as a JSON body or inside an event stream.
#include "engine/mcp_connection.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/children.hpp"
#include "base/crypto.hpp"
#include "base/shell_words.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "engine/sse.hpp"
#include "model/request.hpp"
#include "workspace/env.hpp"

// POSIX leaves it to the program to declare environ. The login shell is spawned with it as it
// stands, while a server gets an edited copy from child_environment.
extern char** environ;

namespace kestov::mcp {
namespace {

using nlohmann::json;

// The match is case-sensitive and needs the scheme at the very start; launch treats any other text
// as a command line.
bool starts_with_scheme(std::string_view url) {
  return (url.size() >= 7 && url.starts_with("http://")) ||
         (url.size() >= 8 && url.starts_with("https://"));
}

// Counts code points, not bytes, so a cut cannot fall inside a UTF-8 sequence: 300 two-byte
// characters keep 600 bytes.
std::string first_chars(std::string_view text, std::size_t count) {
  std::u32string points = text::to_code_points(text);
  if (points.size() > count) points.resize(count);
  return text::from_code_points(points);
}

// Pipes whose parent ends do not leak into other children started meanwhile.
Result<std::array<int, 2>> make_pipe() {
  std::array<int, 2> fds{};
  // The dup2 actions of a spawn make copies without the close-on-exec flag, so a child keeps just
  // the ends placed on its standard streams.
  if (pipe2(fds.data(), O_CLOEXEC) != 0) return fail(Error::last_os_error());
  return fds;
}

// Closes its descriptors on every way out of a function. An entry is set to -1 once it has been
// closed or handed to another owner, so it is not closed twice.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
};

// The environment of a child: ours, PATH replaced by the login shell's when known, then the
// request's pairs in order (a later name replaces an earlier one).
std::vector<std::string> child_environment(const ProcessLaunch& launch,
                                           const std::optional<std::string>& path) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto eq = text.find('=');
    // Only the first equals sign splits, so "A=b=c" gives A the value "b=c". An entry without one
    // has no name to compare and is dropped.
    if (eq == std::string_view::npos) continue;
    pairs.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  const auto set = [&pairs](const std::string& name, const std::string& value) {
    for (auto& pair : pairs) {
      if (pair.first == name) {
        pair.second = value;
        return;
      }
    }
    pairs.emplace_back(name, value);
  };
  // The shell's PATH goes in before the request's pairs, so a PATH set by the request itself wins.
  if (path) set("PATH", *path);
  for (const auto& [name, value] : launch.env) set(name, value);
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [name, value] : pairs) out.push_back(name + "=" + value);
  return out;
}

// Runs the user's shell once, has it print its PATH between two markers and cuts the value out of
// the output. It blocks the calling thread for up to waits().shell_path; on failure it gives
// nothing, and child_environment then leaves our own PATH in place.
std::optional<std::string> learn_shell_path() {
  const char* shell_env = std::getenv("SHELL");
  std::string shell = shell_env != nullptr && text::is_valid_utf8(shell_env) ? shell_env
                                                                            : "/bin/zsh";
  auto fds = make_pipe();
  if (!fds) return std::nullopt;
  Fds guard{{(*fds)[0], (*fds)[1]}};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as input, a startup file that asks a question reads end of file instead of
  // waiting for an answer.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, (*fds)[1], 1);
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  // A group of its own lets kill(-pid) reach helpers the shell started. The mask is emptied
  // because a child inherits the signals its spawning thread has blocked.
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attrs, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attrs, &none);
  std::string flag = "-ilc";
  // Startup files may print text of their own, so the markers show where the value begins and
  // ends.
  std::string script = R"(printf '\n__KV__%s__KV__\n' "$PATH")";
  std::array<char*, 4> argv{shell.data(), flag.data(), script.data(), nullptr};
  pid_t pid = 0;
  int spawned = 0;
  {
    // Held over both the spawn and the tracking, so whoever waits on it does not find a running
    // child that is still untracked.
    children::Starting starting;
    spawned = posix_spawn(&pid, shell.c_str(), &actions, &attrs, argv.data(), environ);
    if (spawned == 0) children::track(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  if (spawned != 0) return std::nullopt;
  close((*fds)[1]);
  // Without this the guard would close the same number again, and by then it may belong to another
  // descriptor.
  guard.fds[1] = -1;
  // Read while waiting, so a chatty login shell cannot block on a full pipe.
  fcntl((*fds)[0], F_SETFL, O_NONBLOCK);
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + waits().shell_path;
  bool exited = false;
  // Each round empties the pipe, polls for the exit and sleeps 20 ms. The pipe is non-blocking, so
  // a silent shell cannot hold the loop past its deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    std::array<char, 4096> chunk;
    ssize_t n = 0;
    while ((n = ::read((*fds)[0], chunk.data(), chunk.size())) > 0 && output.size() < 65536) {
      output.append(chunk.data(), static_cast<std::size_t>(n));
    }
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
      break;
    }
    if (done < 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Untracked before the group is killed and reaped: then its id may go to someone else.
  children::untrack(pid);
  if (!exited) {
    kill(-pid, SIGKILL);
    // Reaps the killed shell, which would otherwise stay behind as a zombie.
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  kill(-pid, SIGKILL);  // whatever the shell left behind in its group
  std::array<char, 4096> chunk;
  ssize_t n = 0;
  // The shell may have written between the last read and its exit, so the pipe is emptied once
  // more.
  while ((n = ::read((*fds)[0], chunk.data(), chunk.size())) > 0 && output.size() < 65536) {
    output.append(chunk.data(), static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(output)) return std::nullopt;
  const auto first = output.find("__KV__");
  if (first == std::string::npos) return std::nullopt;
  // The marker is 6 characters long. In "\n__KV__/bin__KV__\n" the first marker is at 1, the value
  // starts at 7 and the second marker is at 11, so 4 characters, "/bin", are returned.
  const auto start = first + 6;
  const auto second = output.find("__KV__", start);
  if (second == std::string::npos) return output.substr(start);
  return output.substr(start, second - start);
}

}  // namespace

// One set of values for the whole process, created on first use. No lock guards it, so change it
// only while no connection is reading it.
Waits& waits() {
  static Waits values;
  return values;
}

// Builds an Error, while kestov::fail turns an Error into a failed Result. That is why the two are
// nested, with their namespaces written out.
Error fail(std::string_view text) { return Error::message(fmt::format("MCP: {}", text)); }

// The address field decides the transport: an http or https address means the web, anything else
// is split into a program and its arguments. For a program, the request's headers become
// environment variables.
Result<Launch> launch(const model::Request& request, const env::Environment& context) {
  const std::string url = context.interpolate(text::trim(request.url));
  if (starts_with_scheme(url)) return WebLaunch{};
  auto words = curl::words(url);
  if (!words) return kestov::fail(std::move(words).error());
  if (words->empty()) return kestov::fail(mcp::fail("enter a server address or a command"));
  ProcessLaunch out;
  out.command = std::move(*words);
  for (const model::Header& header : request.headers) {
    // Names are trimmed but not interpolated; values are interpolated. Disabled headers and blank
    // names add no variable.
    const std::string_view key = text::trim(header.key);
    if (!header.enabled || key.empty()) continue;
    out.env.emplace_back(std::string(key), context.interpolate(header.value));
  }
  json pairs = json::array();
  for (const auto& [name, value] : out.env) pairs.push_back(json::array({name, value}));
  const json root = context.root ? json(context.root->string()) : json(nullptr);
  // The key covers the command, the variables with their values filled in, and the root folder, so
  // changing one of them asks for a new approval. JSON arrays keep the word boundaries: ["a b"]
  // and ["a","b"] give different keys.
  out.key = crypto::sha256_hex(json::array({out.command, pairs, root}).dump());
  return out;
}

const std::optional<std::string>& shell_path() {
  // The first caller waits for the shell, and callers arriving meanwhile wait with it. A failed
  // attempt is remembered too and is not repeated.
  static const std::optional<std::string> path = learn_shell_path();
  return path;
}

// Takes ownership of the three descriptors, which its stream objects close. The child must already
// lead its own group, as the destructor kills by group id.
Process::Process(asio::any_io_executor executor, pid_t pid, int in, int out, int err)
    : executor_(executor),
      pid_(pid),
      in_(executor, in),
      out_(executor, out),
      errors_(std::make_shared<Errors>()) {
  // start tracked the program's group as soon as it was spawned.
  auto stderr_pipe = std::make_shared<asio::posix::stream_descriptor>(executor, err);
  // The reader shares ownership of the pipe and the kept lines, because it can still be running
  // after this object is gone.
  asio::co_spawn(executor, read_errors(std::move(stderr_pipe), errors_), asio::detached);
}

// Blocks until the program has been reaped. This is the only place that kills a server, so stop
// leaves that work to it.
Process::~Process() {
  boost::system::error_code ignored;
  in_.close(ignored);
  out_.close(ignored);
  // The program is reaped only after its whole group is killed, so the group id cannot have
  // gone to anyone else yet: whatever the program started goes with it.
  children::untrack(pid_);
  // A negative number addresses the group, whose id equals the program's pid because start asked
  // for a new group.
  kill(-pid_, SIGKILL);
  pid_t done = 0;
  do {
    // A signal can interrupt the wait; giving up then would leave a zombie.
    done = waitpid(pid_, nullptr, 0);
  } while (done < 0 && errno == EINTR);
}

// Whether the program has exited, without reaping it.
bool Process::exited() {
  // When the program is still running, waitid succeeds but leaves si_pid at zero, so the
  // comparison with pid_ is what tells the cases apart. WNOWAIT keeps the exited program unreaped
  // and its pid reserved until the destructor has killed the group.
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    return true;
  }
  return info.si_pid == pid_;
}

// Checks approval, finds the program on the child's PATH, spawns it in a new group and gives our
// pipe ends to a Process. An early return closes the pipes through their guards.
Result<std::unique_ptr<Process>> Process::start(const ProcessLaunch& launch,
                                               const env::Environment& context,
                                               asio::any_io_executor executor) {
  // This stands before everything else, so without approval not even the login shell is run. The
  // key must equal that of this exact launch.
  if (!context.allow_commands) {
    bool approved = false;
    for (const std::string& key : context.approved) approved = approved || key == launch.key;
    if (!approved) {
      return kestov::fail(mcp::fail(
          "this request starts a program on your computer. Approve it in the app, or pass "
          "--allow-commands on the command line"));
    }
  }
  // A program that dies while we write to it must give an error, not end this process.
  static const bool pipe_ignored = (signal(SIGPIPE, SIG_IGN), true);
  (void)pipe_ignored;
  const std::optional<std::string>& path = shell_path();
  auto in = make_pipe();
  if (!in) return kestov::fail(mcp::fail("no input pipe"));
  // Element 0 of a pipe is its reading end and element 1 its writing end. The child reads from in
  // and writes to out and err, so we keep in[1], out[0] and err[0].
  Fds in_guard{{(*in)[0], (*in)[1]}};
  auto out = make_pipe();
  if (!out) return kestov::fail(mcp::fail("no output pipe"));
  Fds out_guard{{(*out)[0], (*out)[1]}};
  auto err = make_pipe();
  if (!err) return kestov::fail(Error::last_os_error());
  Fds err_guard{{(*err)[0], (*err)[1]}};

  // posix_spawn takes pointers into these strings, so words and environment must stay alive and
  // unchanged until it returns.
  std::vector<std::string> words = launch.command;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(launch, path);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, (*in)[0], 0);
  posix_spawn_file_actions_adddup2(&actions, (*out)[1], 1);
  posix_spawn_file_actions_adddup2(&actions, (*err)[1], 2);
  std::string folder = context.root ? context.root->string() : std::string();
  // The child changes folder itself before it runs the program; this process stays where it is.
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attrs, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attrs, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attrs, &defaults);
  // The program is looked up on the child's PATH, which may be the login shell's.
  pid_t pid = 0;
  int spawned = 0;
  std::string lookup_path;
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) lookup_path = entry.substr(5);
  }
  std::string program = words.front();
  if (program.find('/') == std::string::npos) {
    // Stands as the result unless the search finds a candidate, so a missing program is reported
    // like a failed spawn. A name containing a slash skips the search.
    spawned = ENOENT;
    std::size_t begin = 0;
    // The test is <= so that an empty entry at the end still counts. With "/bin:" the second round
    // starts at 5, equal to the length, and tries the current folder.
    while (begin <= lookup_path.size()) {
      std::size_t end = lookup_path.find(':', begin);
      if (end == std::string::npos) end = lookup_path.size();
      std::string dir = lookup_path.substr(begin, end - begin);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + program;
      // access runs in our folder but the program will run in the request's, so a relative
      // candidate is tied to that folder first.
      if (!folder.empty() && !candidate.starts_with('/')) candidate = folder + "/" + candidate;
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        spawned = 0;
        break;
      }
      begin = end + 1;
    }
  }
  if (spawned == 0) {
    // Only the spawn and the tracking: a signal handler waits while this is held.
    children::Starting starting;
    spawned = posix_spawn(&pid, program.c_str(), &actions, &attrs, argv.data(), envp.data());
    if (spawned == 0) children::track(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  // posix_spawn returns its error number instead of setting errno, so that number is what strerror
  // gets.
  if (spawned != 0) {
    return kestov::fail(mcp::fail(
        fmt::format("cannot run `{}`: {}", launch.command.front(), std::strerror(spawned))));
  }
  // The child holds its own ends now; ours go to the Process.
  std::unique_ptr<Process> process(new Process(executor, pid, (*in)[1], (*out)[0], (*err)[0]));
  // The guards give up only the ends the Process now owns. They still close our copies of the
  // child's ends, without which reading its output would not reach end of file after it exits.
  in_guard.fds[1] = -1;
  out_guard.fds[0] = -1;
  err_guard.fds[0] = -1;
  return process;
}

// Reads until the pipe ends or fails, even when the text is thrown away, because a program blocks
// once its standard-error pipe is full.
asio::awaitable<void> Process::read_errors(std::shared_ptr<asio::posix::stream_descriptor> err,
                                           std::shared_ptr<Errors> errors) {
  std::string pending;
  std::array<char, 8192> chunk;
  // A line is cut as it arrives, so a line of gigabytes costs no more than one kept line.
  bool cutting = false;
  const auto keep = [&errors](std::string line) {
    // Process::read takes the same lock when it quotes these lines.
    std::lock_guard lock(errors->mutex);
    errors->lines.push_back(first_chars(line, kErrorLineChars));
    while (errors->lines.size() > kErrorLines) errors->lines.pop_front();
  };
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await err->async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string_view data(chunk.data(), n);
    while (!data.empty()) {
      const auto lf = data.find('\n');
      const std::string_view piece = data.substr(0, lf);
      if (!cutting && pending.size() < kErrorLineChars * 4) {
        // Four bytes for each kept character is 1200 bytes, enough for 300 of the longest. With
        // 1000 bytes pending, a piece of 500 adds 200 and the rest is dropped.
        pending.append(piece.substr(0, kErrorLineChars * 4 - pending.size()));
      }
      if (lf == std::string_view::npos) break;
      std::string line = std::move(pending);
      // A moved-from string has no promised content, so it is emptied before the next line starts.
      pending.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      keep(std::move(line));
      cutting = false;
      data.remove_prefix(lf + 1);
    }
    // The line is full: what follows is skipped until its line feed, which ends the cutting.
    if (pending.size() >= kErrorLineChars * 4) cutting = true;
  }
  // The last line of a program may lack its line feed.
  if (!pending.empty()) keep(std::move(pending));
}

// Returns the first JSON object among the lines, reading more when pending_ holds no whole line.
// Bytes after that line stay in pending_ for the next call, so two reads must not run at once.
asio::awaitable<Result<json>> Process::read() {
  std::array<char, 8192> chunk;
  for (;;) {
    const auto lf = pending_.find('\n');
    if (lf != std::string::npos) {
      // The limit counts the line feed. A line of 5,000,000 bytes passes the check on unfinished
      // text below, but with its feed it is one byte too long and fails here.
      if (lf + 1 > kMaxMessageBytes) {
        co_return kestov::fail(mcp::fail("the server sent a message that is too large"));
      }
      std::string line = pending_.substr(0, lf);
      // Removed before parsing, so a line that is no message is not looked at again.
      pending_.erase(0, lf + 1);
      // With exceptions off, bad JSON comes back as a discarded value instead of throwing.
      auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) co_return parsed;
      continue;  // banners, logs and other lines are not messages
    }
    if (pending_.size() > kMaxMessageBytes) {
      co_return kestov::fail(mcp::fail("the server sent a message that is too large"));
    }
    boost::system::error_code ec;
    const std::size_t n = co_await out_.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      // Standard error is a separate pipe read by another coroutine, so its last lines may arrive
      // after this end of file. The pause lets them be collected for the error text.
      asio::steady_timer pause(executor_, waits().exit_lines);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::string lines;
      {
        std::lock_guard lock(errors_->mutex);
        for (std::size_t i = 0; i < errors_->lines.size(); ++i) {
          if (i > 0) lines += "\n";
          lines += errors_->lines[i];
        }
      }
      co_return kestov::fail(mcp::fail(fmt::format("the server exited\n{}", lines)));
    }
    if (ec) co_return kestov::fail(Error::io(std::error_code(ec.value(), std::system_category())));
    pending_.append(chunk.data(), n);
  }
}

asio::awaitable<Result<void>> Process::write(const json& message) {
  // The line feed ends the message, so the dumped JSON must hold none itself. The string lives in
  // this coroutine until the whole write is done.
  const std::string line = kestov::json::dump(message) + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(in_, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return kestov::fail(mcp::fail(fmt::format("the server stopped reading: {}", ec.message())));
  }
  co_return Result<void>{};
}

asio::awaitable<void> Process::stop() {
  boost::system::error_code ignored;
  // End of input is the program's cue to finish by itself.
  in_.close(ignored);
  const auto deadline = std::chrono::steady_clock::now() + waits().stop_grace;
  asio::steady_timer tick(executor_);
  // Polls every 10 ms, because exited only looks and does not wait. With the default grace, a
  // program that ignores the closed input is given 2 seconds.
  while (!exited() && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  // The destructor kills the group and reaps the program when it is still there.
}

bool answers(const json& message, std::uint64_t id) {
  if (!message.is_object()) return false;
  const auto found = message.find("id");
  if (found == message.end()) return false;
  // A parsed id is unsigned, but JSON built in code from a plain int is signed, so both are
  // accepted. Strings, fractions and negative numbers match no id.
  if (!found->is_number_unsigned() &&
      !(found->is_number_integer() && found->get<std::int64_t>() >= 0)) {
    return false;
  }
  if (found->get<std::uint64_t>() != id) return false;
  // A request from the server may carry the same id; only a result or an error makes the message
  // an answer.
  return message.contains("result") || message.contains("error");
}

asio::awaitable<Result<Web>> prepare_web(const model::Request& request,
                                         const env::Environment& context) {
  Web web;
  if (request.auth) {
    const auto* key = std::get_if<model::auth::ApiKey>(&*request.auth);
    // Only a key that belongs in the query is set aside here; post adds it to the address at each
    // send.
    if (key != nullptr && key->in_query) {
      web.query.emplace(context.interpolate(key->key), context.interpolate(key->value));
    }
  }
  web.url = context.interpolate(text::trim(request.url));
  auto client = http::configured(context, web.url);
  if (!client) co_return kestov::fail(std::move(client).error());
  // Not following redirects keeps the request's auth with the server it names.
  client->follow_redirects = false;
  client->connect_timeout = waits().connect;
  web.client = std::move(*client);
  auto headers = co_await http::header_list(request, context);
  if (!headers) co_return kestov::fail(std::move(headers).error());
  web.headers = std::move(*headers);
  co_return web;
}

namespace {

// Header names ignore case. The first match wins when a name occurs twice.
std::optional<std::string> header_of(const http::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::equals_ignore_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

// One reply as it arrives: the body up to the reply cap and, for an event stream that owes
// an answer, its events as they complete.
struct Reading {
  // Empty when the sent message has no unsigned id, as with a notification; the body is then
  // collected without looking for an answer.
  std::optional<std::uint64_t> awaited;
  // Set from the reply's content type when the headers arrive, before the first piece of the body.
  bool stream = false;
  std::string body;
  sse::Parser parser;
  std::optional<json> answer;

  // False once the awaited answer has come.
  Result<bool> take(std::string_view bytes) {
    // Tested before appending, so body cannot grow past the cap: 4,999,000 bytes plus 1,001 more
    // is refused.
    if (body.size() + bytes.size() > kMaxReplyBytes) {
      return kestov::fail(mcp::fail("the server sent a reply that is too large"));
    }
    body.append(bytes);
    if (!stream || !awaited) return true;
    auto events = parser.push(bytes);
    if (!events) return kestov::fail(std::move(events).error());
    for (const std::string& data : *events) {
      // Parsing starts at the first brace, so text before it is ignored, and an event without one
      // is skipped.
      const auto brace = data.find('{');
      if (brace == std::string::npos) continue;
      auto parsed = json::parse(std::string_view(data).substr(brace), nullptr, false);
      // Notifications and other messages may come first in the stream; they are passed over until
      // the awaited id appears.
      if (!parsed.is_discarded() && answers(parsed, *awaited)) answer = std::move(parsed);
    }
    return !answer;
  }
};

// Accepts tab and 0x20 to 0x7E. post drops a session id with other bytes, since the id is later
// sent back as a header.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

// Sends one message and turns whatever comes back into a Reply. An HTTP error status is not a
// failure here: the caller gets it in status. A new session id is only returned, and web itself is
// left as it was.
asio::awaitable<Result<Reply>> post(Web& web, const json& message, const http::Headers& extra,
                                    std::chrono::milliseconds limit) {
  std::optional<std::uint64_t> awaited;
  if (const auto id = message.find("id"); id != message.end()) {
    if (id->is_number_unsigned()) awaited = id->get<std::uint64_t>();
  }
  http::BuiltRequest prepared;
  prepared.client = web.client;
  // The limit is set on a copy, so each call can have its own.
  prepared.client.timeout = limit;
  // The transfer stops at the cap instead of holding a larger reply in memory.
  prepared.client.max_body = kMaxReplyBytes;
  prepared.method = "POST";
  prepared.address = web.url;
  if (web.query) {
    if (auto parsed = url::parse(web.url)) {
      url::append_query(*parsed, web.query->first, web.query->second);
      prepared.address = parsed->href();
    }
  }
  prepared.headers.emplace_back("accept", "application/json, text/event-stream");
  prepared.headers.emplace_back("content-type", "application/json");
  for (const auto& pair : web.headers) prepared.headers.push_back(pair);
  for (const auto& pair : extra) prepared.headers.push_back(pair);
  if (web.session) prepared.headers.emplace_back("mcp-session-id", *web.session);
  // Checks the finished list, which includes the request's own headers and the session id the
  // server chose.
  for (const auto& [name, value] : prepared.headers) {
    if (auto checked = http::check_header(name, value); !checked) {
      co_return kestov::fail(std::move(checked).error());
    }
  }
  prepared.body = kestov::json::dump(message);
  // The body is read as it arrives: an answer inside an event stream ends the call at once,
  // even when the server keeps the stream open after it.
  auto reading = std::make_shared<Reading>();
  // Shared, because the callbacks travel with the request while this function reads the result
  // after the send.
  reading->awaited = awaited;
  auto consumer = std::make_shared<http::Consumer>();
  consumer->head = [reading](std::uint16_t, const http::Headers& headers) -> Result<bool> {
    const auto type = header_of(headers, "content-type");
    // Only the beginning is compared, so "text/event-stream; charset=utf-8" counts as a stream.
    reading->stream = type && type->starts_with("text/event-stream");
    return true;
  };
  consumer->chunk = [reading](std::string_view bytes) { return reading->take(bytes); };
  prepared.client.consumer = std::move(consumer);
  auto sent = co_await http::send_with(std::move(prepared));
  if (!sent) {
    // The cap error is recognised by its wording, so this text must change together with the one
    // in the HTTP code.
    if (sent.error().payload().ends_with(
            fmt::format("the response body is larger than {} bytes", kMaxReplyBytes))) {
      co_return kestov::fail(mcp::fail("the server sent a reply that is too large"));
    }
    co_return kestov::fail(std::move(sent).error());
  }
  if (sent->size_bytes > kMaxReplyBytes) {
    co_return kestov::fail(mcp::fail("the server sent a reply that is too large"));
  }
  Reply reply;
  reply.status = sent->status;
  if (auto session = header_of(sent->headers, "mcp-session-id"); session && visible_ascii(*session)) {
    reply.session = std::move(*session);
  }
  // Four bytes a character at most, and a cut sequence at the end lies past the kept ones.
  reply.text = first_chars(
      text::lossy_utf8(std::string_view(reading->body).substr(0, kReplyTextChars * 4 + 4)),
      kReplyTextChars);
  if (reading->stream) {
    reply.answer = std::move(reading->answer);
  } else {
    // A plain body is one message. Its id is not compared, so an error whose id is null, as
    // JSON-RPC uses when a request could not be read, still reaches the caller.
    auto parsed = json::parse(reading->body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() &&
        (parsed.contains("result") || parsed.contains("error"))) {
      reply.answer = std::move(parsed);
    }
  }
  co_return reply;
}

}  // namespace kestov::mcp
