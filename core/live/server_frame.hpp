#pragma once
// The texts of the frames the collaboration server sends, and the memory blocks a join copies
// many of them into at once: a frame's bytes are its own or lie in a shared block, which the
// frame keeps alive while it lives.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestov::live::server {

// A piece of memory that the texts one thread of a join makes are copied into, one after
// another. A full-sized one is taken from the system aligned and marked for a large page: on
// this kind of machine every fresh small page costs a fault of several microseconds, and a
// first join makes tens of MBs of texts at once. The last texts of a thread go into one sized
// to them, whose pages are only taken as they are written.
struct TextBlock {
  static constexpr std::size_t kBytes = std::size_t(2) << 20;
  TextBlock() = default;
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;
  ~TextBlock();
  // At least `bytes` (kBytes at most) of memory; none when the system has none to give.
  static std::shared_ptr<TextBlock> make(std::size_t bytes);

  char* base = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;              // by the thread that fills it
  std::atomic<std::size_t> live{0};  // the bytes of the frames in it
};

// One frame's text. Its bytes are its own, or lie in a block that many texts made at once
// share, which the frame keeps while it lives.
class Frame {
 public:
  explicit Frame(std::string text) : own_(std::move(text)), bytes_(own_) {}
  Frame(std::shared_ptr<TextBlock> block, std::string_view bytes);
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame();

  std::string_view bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  // Whether it lies in a block that mostly holds texts gone since: kept on, it keeps them.
  bool sparse() const;
  // A frame reads as its text.
  operator std::string() const { return std::string(bytes_); }
  friend bool operator==(const Frame& frame, std::string_view text) {
    return frame.bytes_ == text;
  }

 private:
  std::string own_;
  std::shared_ptr<TextBlock> block_;
  std::string_view bytes_;
};

// A frame of its own text, shared by every queue it goes to.
inline std::shared_ptr<const Frame> share(std::string text) {
  return std::make_shared<const Frame>(std::move(text));
}

}  // namespace kestov::live::server
