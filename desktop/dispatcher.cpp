#include "desktop/dispatcher.hpp"

#include <algorithm>
#include <cassert>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kestov::desktop {
namespace asio = boost::asio;
namespace {

// Each task owns its call; the body's coroutine frame owns the arguments.
asio::awaitable<void> run_task(Context& context, const Command& command, Call call) {
  const std::vector<Echo> echoed = echoes(call.args);
  Result<Json> result = fail(Error::message("the command ended without an answer"));
  try {
    result = co_await command.task(context, Args(call.name, std::move(call.args)));
  } catch (const std::exception& failure) {
    // Bodies report failures as values; an escaped exception still answers, as one line.
    result = fail(Error::message(failure.what()));
  }
  call.respond(answer(std::move(result), command.detached, echoed));
}

bool starts_character(std::string_view text, std::size_t at) {
  return (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
}

// Where the `count`th character of `text` starts (its size when it has no more).
std::size_t after_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    if (starts_character(text, at) && seen++ == count) break;
  }
  return at;
}

// Where the last `count` characters of `text` start (0 when it has no more).
std::size_t before_characters(std::string_view text, std::size_t count) {
  std::size_t at = text.size();
  for (std::size_t seen = 0; at > 0 && seen < count;) {
    if (starts_character(text, --at)) ++seen;
  }
  return at;
}

// The bytes of each end an echo is found by: enough that two arguments of one call that share
// their length and both ends are no worry.
constexpr std::size_t kEchoKeyBytes = 32;

void collect_echoes(const tree::Node& node, std::vector<Echo>& out) {
  if (node.is_scalar()) {
    const std::string_view text = node.text;
    // Bytes first: no text of at most kEchoedChars bytes has more characters.
    if (node.type != tree::Type::String || text.size() <= kEchoedChars) return;
    if (after_characters(text, kEchoedChars) == text.size()) return;
    out.push_back({text.size(), std::string(text.substr(0, kEchoKeyBytes)),
                   std::string(text.substr(text.size() - kEchoKeyBytes)),
                   fmt::format("{}…{}", text.substr(0, after_characters(text, kEchoHeadChars)),
                               text.substr(before_characters(text, kEchoTailChars)))});
    return;
  }
  for (const tree::Node& item : node.items) collect_echoes(item, out);
  for (const tree::Entry& entry : node.entries) collect_echoes(entry.value, out);
}

// `text` with every whole occurrence of `echo` replaced by its shown form.
void cut_echo(std::string& text, const Echo& echo) {
  std::string out;
  std::size_t from = 0;  // of what is not copied yet
  std::size_t at = text.find(echo.head);
  while (at != std::string::npos && text.size() - at >= echo.bytes) {
    if (text.compare(at + echo.bytes - echo.tail.size(), echo.tail.size(), echo.tail) != 0) {
      at = text.find(echo.head, at + 1);
      continue;
    }
    out.append(text, from, at - from);
    out += echo.shown;
    from = at + echo.bytes;
    at = text.find(echo.head, from);
  }
  if (from == 0) return;
  out.append(text, from);
  text = std::move(out);
}

// `text` cut to kMaxErrorChars characters: its head and tail around "…".
std::string capped(std::string text) {
  if (text.size() <= kMaxErrorChars) return text;  // no more characters than bytes
  // Counted only as far as the cap, so a text of megabytes is not walked whole.
  std::size_t characters = 0;
  std::size_t head = 0;
  for (std::size_t at = 0; at < text.size() && characters <= kMaxErrorChars; ++at) {
    if (!starts_character(text, at)) continue;
    if (characters == kErrorHeadChars) head = at;
    ++characters;
  }
  if (characters <= kMaxErrorChars) return text;
  return fmt::format("{}…{}", std::string_view(text).substr(0, head),
                     std::string_view(text).substr(before_characters(text, kErrorTailChars)));
}

// The id at the very start of a message that does not read as a whole, as the page writes it
// ({"id":7,...}), so even such a call can be answered.
std::optional<tree::Node> leading_id(std::string_view text) {
  const auto skip = [&text] {
    while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' ||
                             text[0] == '\r')) {
      text.remove_prefix(1);
    }
  };
  const auto take = [&](std::string_view token) {
    skip();
    if (!text.starts_with(token)) return false;
    text.remove_prefix(token.size());
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return std::nullopt;
  skip();
  std::size_t digits = 0;
  while (digits < text.size() && digits < 19 && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  auto id = json::parse(text.substr(0, digits));
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace

const Command* find(std::string_view name) {
  auto rows = table();
  auto row = std::find_if(rows.begin(), rows.end(),
                          [name](const Command& command) { return command.name == name; });
  return row == rows.end() ? nullptr : &*row;
}

bool dispatch(Context& context, Call call) {
  const Command* command = find(call.name);
  if (!command) return false;
  if (command->sync) {
    const std::vector<Echo> echoed = echoes(call.args);
    Args args(call.name, std::move(call.args));
    Result<Json> result = fail(Error::message("the command ended without an answer"));
    try {
      result = command->sync(context, args);
    } catch (const std::exception& failure) {
      result = fail(Error::message(failure.what()));
    }
    call.respond(answer(std::move(result), command->detached, echoed));
    return true;
  }
  std::optional<asio::any_io_executor> executor;
  if (command->first) {
    const std::vector<Echo> echoed = echoes(call.args);
    Args args(call.name, std::move(call.args));
    FirstTried tried;
    try {
      tried = command->first(context, args);
    } catch (const std::exception& failure) {
      tried.answer = fail(Error::message(failure.what()));
    }
    if (tried.answer) {
      call.respond(answer(std::move(*tried.answer), command->detached, echoed));
      return true;
    }
    executor = std::move(tried.executor);
    call.args = std::move(args).release();
  }
  // The arguments are decoded inside the task, so even a bad call returns at once.
  auto work = run_task(context, *command, std::move(call));
  if (executor) {
    asio::co_spawn(*executor, std::move(work), asio::detached);
  } else {
    asio::co_spawn(context.runtime, std::move(work), asio::detached);
  }
  return true;
}

Result<Message> read_message(std::string_view text, tree::Node* id) {
  constexpr std::string_view kNoCall =
      "a command call is an object with the command's name in `cmd`";
  // The page writes the call with JSON.stringify, which escapes the lone half of a surrogate
  // pair that a JavaScript string may hold (a text cut between the two): it reads as U+FFFD,
  // as the page's own UTF-8 would have it, and the rest of the call reads as written.
  auto read = json::parse(text, json::LoneSurrogate::Replace);
  if (!read) {
    if (auto found = id ? leading_id(text) : std::nullopt) *id = std::move(*found);
    return fail(Error::message(
        fmt::format("the command call cannot be read: {}", read.error().payload())));
  }
  if (!read->is_mapping()) return fail(Error::message(std::string(kNoCall)));
  Message message;
  bool named = false;
  for (tree::Entry& entry : read->entries) {  // of a key given twice the last counts
    if (entry.key.text == "id") {
      message.id = std::move(entry.value);
    } else if (entry.key.text == "args") {
      message.args = std::move(entry.value);
    } else if (entry.key.text == "cmd") {
      named = entry.value.is_scalar() && entry.value.type == tree::Type::String;
      if (named) message.name = std::move(entry.value.text);
    }
  }
  if (id) *id = message.id;
  if (!named) return fail(Error::message(std::string(kNoCall)));
  return message;
}

std::vector<Echo> echoes(const tree::Node& args) {
  std::vector<Echo> out;
  collect_echoes(args, out);
  // One that holds another is cut whole.
  std::ranges::stable_sort(out, [](const Echo& a, const Echo& b) { return a.bytes > b.bytes; });
  return out;
}

std::string shown_error(std::string text, const std::vector<Echo>& echoed) {
  for (const Echo& echo : echoed) cut_echo(text, echo);
  // Cut before the escapes, which write some values otherwise; the cap after them, as what it
  // counts is what the page shows.
  return capped(text::printable(text));
}

std::string not_found(std::string_view name) {
  return shown_error(fmt::format("Command {} not found", name),
                     echoes(tree::Node::string(std::string(name))));
}

std::string error_text(const Error& error) { return to_string(error); }

Answer answer(Result<Json> result, std::string_view detached, const std::vector<Echo>& echoed) {
  if (!result) return {false, json::dump(Json(shown_error(error_text(result.error()), echoed)))};
  Answer out(true, {});
  if (!detached.empty()) {
    const Json::json_pointer at{std::string(detached)};
    if (result->contains(at) && (*result)[at].is_string()) {
      Json& slot = (*result)[at];
      out.text = text::lossy_utf8_taken(std::move(slot.get_ref<std::string&>()));
      out.detached = detached;
      slot = nullptr;
    }
  }
  out.json = json::dump(*result);
  return out;
}

namespace {

// The envelope's line of `answer`: everything of message_text but the line feed and the text.
void write_envelope(std::string& out, const Answer& answer, std::string_view id,
                    std::size_t pieces) {
  out += '{';
  if (!answer.detached.empty()) {
    out += R"("detached":)";
    out += json::dump(Json(answer.detached));
    out += ',';
    if (pieces > 1) out += fmt::format(R"("pieces":{},)", pieces);
  }
  if (!id.empty()) {
    out += R"("id":)";
    out += id;
    out += ',';
  }
  out += answer.ok ? R"("ok":true,"value":)" : R"("ok":false,"error":)";
  out += answer.json;
  out += '}';
}

// Where the piece of `text` that starts at `from` ends: `size` bytes on, or earlier, at the
// start of the UTF-8 sequence that would be cut, so every piece is text of its own.
std::size_t piece_end(std::string_view text, std::size_t from, std::size_t size) {
  std::size_t end = from + size;
  if (end >= text.size()) return text.size();
  while (end > from + 1 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return end;
}

}  // namespace

std::string message_text(const Answer& answer, std::string_view id) {
  std::string out;
  out.reserve(answer.json.size() + answer.text.size() + id.size() + 64);
  write_envelope(out, answer, id, 1);
  if (!answer.detached.empty()) {
    out += '\n';
    out += answer.text;
  }
  return out;
}

std::vector<std::string> message_pieces(const Answer& answer, std::string_view id,
                                        std::size_t piece_bytes) {
  assert(piece_bytes >= 4);  // a piece holds at least one whole UTF-8 sequence
  const std::string_view text = answer.text;
  if (answer.detached.empty() || text.size() <= piece_bytes) return {message_text(answer, id)};
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < text.size(); at = ends.back()) {
    ends.push_back(piece_end(text, at, piece_bytes));
  }
  std::vector<std::string> out(ends.size());
  out[0].reserve(answer.json.size() + id.size() + ends[0] + 80);
  write_envelope(out[0], answer, id, ends.size());
  out[0] += '\n';
  out[0] += text.substr(0, ends[0]);
  for (std::size_t i = 1; i < ends.size(); ++i) {
    out[i] = text.substr(ends[i - 1], ends[i] - ends[i - 1]);
  }
  return out;
}

}  // namespace kestov::desktop
