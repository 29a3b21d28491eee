#pragma once
// The heap of one script engine. Every run builds a whole JavaScript world and drops it a
// moment later, so most of a short run's time went to the system allocator; this heap hands out
// blocks from size classes over large chunks and gives every chunk (and every large block still
// held) back at once when it goes, so an engine need not free its objects one by one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct JSMallocFunctions;

namespace kestov::script {

class Heap {
 public:
  static constexpr std::size_t kClasses = 23;  // 16..256 by 16, then powers of two to 32 KiB

  Heap() = default;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  ~Heap();

  // The engine's allocator entry points; the state's opaque pointer must be this heap. They
  // keep the state's byte count and refuse a block that would take it past its limit.
  static const JSMallocFunctions& functions();

  // Everything the heap holds at one moment, to make it hold exactly that again: an engine
  // made once and copied back stands for one made afresh, every pointer in it still true,
  // since the copy goes back into the same chunks. Only a heap without large blocks (kept by
  // the system heap, whose places are not the heap's to give again) can be imaged.
  struct Image {
    std::unique_ptr<char[]> bytes;  // the chunks, one after the other
    std::vector<void*> chunks;
    std::vector<unsigned char> poisoned;  // the sanitizer builds: which 8-byte parts were off limits
    std::size_t reserved = 0;
    char* next = nullptr;
    char* end = nullptr;
    void* free[kClasses] = {};
  };
  [[nodiscard]] bool capture(Image& image) const;
  // Back to `image`, taken of this heap: chunks taken since go back to the cache, large blocks
  // to the system, and the chunks' bytes are those of the moment of the image.
  void restore(const Image& image);

  void* allocate(std::size_t size, std::size_t limit, std::size_t& used);
  void release(void* block, std::size_t& used);
  void* resize(void* block, std::size_t size, std::size_t limit, std::size_t& used);
  static std::size_t usable(const void* block);

 private:

  void* carve(std::size_t bytes, std::size_t limit);

  std::vector<void*> chunks_;
  std::vector<void*> large_;  // the headers of blocks taken from the system heap one by one
  std::size_t reserved_ = 0;  // bytes of all chunks
  char* next_ = nullptr;      // unused rest of the newest chunk
  char* end_ = nullptr;
  void* free_[kClasses] = {};
};

}  // namespace kestov::script
