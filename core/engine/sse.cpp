/*
 * Cuts the bytes of an event stream into lines, builds events from them, and decides from a
 * request's method and headers whether it asks for such a stream. `push` passes each finished line
 * to `end_line`, which gathers data values until a blank line joins them into one text. A partial
 * line or event waits in the parser's members for the next chunk.
 */
#include "engine/sse.hpp"

#include <utility>

#include "base/text.hpp"
#include "engine/protocols.hpp"
#include "model/request.hpp"

namespace kestov::sse {

Result<std::vector<std::string>> Parser::push(std::string_view bytes) {
  std::vector<std::string> events;
  while (!bytes.empty()) {
    const auto feed = bytes.find('\n');
    const std::string_view part = bytes.substr(0, feed);
    // Checked before appending, so a line that will never end cannot grow past the cap even
    // when its bytes arrive in one huge chunk.
    if (line_.size() + part.size() > kMaxLineBytes) {
      return fail(Error::message("an event line is too long"));
    }
    line_.append(part);
    if (feed == std::string_view::npos) break;
    bytes.remove_prefix(feed + 1);
    auto ended = end_line(events);
    if (!ended) return fail(std::move(ended).error());
  }
  return events;
}

Result<void> Parser::end_line(std::vector<std::string>& events) {
  // Repaired only once the line is whole, so a character split between two chunks survives.
  std::string line = text::lossy_utf8(line_);
  line_.clear();
  if (line.ends_with('\r')) line.pop_back();
  if (line.empty()) {
    if (!data_.empty()) {
      std::string joined = event_.empty() ? std::string() : event_ + ": ";
      for (std::size_t i = 0; i < data_.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += data_[i];
      }
      events.push_back(std::move(joined));
      data_.clear();
    }
    // Cleared even when no data came, so the name cannot label the next event.
    event_.clear();
    size_ = 0;
    return {};
  }
  const auto colon = line.find(':');
  const std::string_view whole = line;
  // Without a colon the whole line is the field; a line that starts with one has an empty field
  // and is ignored.
  const std::string_view field = whole.substr(0, colon);
  std::string_view value = colon == std::string::npos ? std::string_view{} : whole.substr(colon + 1);
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (field == "data") {
    // The extra one makes empty data lines count towards the limit too.
    size_ += value.size() + 1;
    if (size_ > kMaxEventBytes) return fail(Error::message("an event is too large"));
    data_.emplace_back(value);
  } else if (field == "event") {
    event_ = value;
  }
  return {};
}

bool is_stream(const model::Request& request) {
  // `protocols::of` would not do here, as it calls this function through the table.
  if (protocols::marked_by(request.method)) return false;
  for (const model::Header& header : request.headers) {
    if (!header.enabled || !text::equals_ignore_ascii_case(text::trim(header.key), "accept")) {
      continue;
    }
    if (text::ascii_lower(header.value).find("text/event-stream") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace kestov::sse
