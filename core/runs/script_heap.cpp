#include "runs/script_heap.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quickjs.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KESTOV_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define KESTOV_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define KESTOV_POISON(address, size) ((void)(address), (void)(size))
#define KESTOV_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace kestov::script {
namespace {

// Every block starts with this header, which keeps the 16-byte alignment the engine's values
// and the system allocator give.
struct Header {
  std::uint32_t klass;
  std::uint32_t slot;  // a large block's place in the heap's list of them
  std::size_t size;    // a large block's requested size
};
static_assert(sizeof(Header) == 16);

constexpr std::uint32_t kLarge = UINT32_MAX;  // taken from the system heap one by one
constexpr std::size_t kSmallStep = 16;
constexpr std::size_t kSmallMax = 256;
constexpr std::size_t kMediumMax = 32 * 1024;
constexpr std::size_t kMaxBlock = SIZE_MAX / 2;  // so a header never overflows a size
constexpr std::size_t kChunk = 256 * 1024;  // a fresh context needs about this much
// Freed blocks are only reused within their class, so chunks may outgrow the live bytes; past
// this many times the limit a chunk is refused, which keeps the real footprint bounded too.
constexpr std::size_t kMaxReservedFactor = 2;

std::uint32_t class_of(std::size_t size) {
  if (size <= kSmallMax) return static_cast<std::uint32_t>((std::max<std::size_t>(size, 1) + 15) / 16 - 1);
  return static_cast<std::uint32_t>(16 + std::bit_width(size - 1) - 9);
}

std::size_t capacity(std::uint32_t klass) {
  if (klass < 16) return (klass + 1) * kSmallStep;
  return std::size_t{1} << (klass - 16 + 9);
}

Header* header_of(const void* block) {
  return reinterpret_cast<Header*>(static_cast<char*>(const_cast<void*>(block)) - sizeof(Header));
}

std::size_t cost(const Header* header) {
  const std::size_t bytes = header->klass == kLarge ? header->size : capacity(header->klass);
  return bytes + sizeof(Header);
}

// Whether `bytes` more stay within `limit`, without overflowing on absurd requests.
bool fits(std::size_t used, std::size_t bytes, std::size_t limit) {
  return bytes <= limit && used <= limit - bytes;
}

// Chunks of finished engines, kept for the next ones: a run then neither maps fresh memory nor
// faults its pages in, and with several threads each unmapping would also stop every other
// core to flush its address cache. Bounded, so a burst of engines gives its memory back after.
class ChunkCache {
 public:
  static constexpr std::size_t kMaxChunks = 16;  // 4 MiB: the engines of a few runs at once

  // Never destroyed: engines torn down by other statics at exit still give their chunks back.
  static ChunkCache& instance() {
    static ChunkCache* cache = new ChunkCache;
    return *cache;
  }

  // A cached chunk, poisoned whole, or null when none is kept.
  void* take() {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return nullptr;
    return chunks_[--count_];
  }

  // Keeps `chunk` (poisoning it whole) or gives it back to the system when the cache is full.
  void keep(void* chunk) {
    {
      std::lock_guard lock(mutex_);
      if (count_ < kMaxChunks) {
        KESTOV_POISON(chunk, kChunk);
        chunks_[count_++] = chunk;
        return;
      }
    }
    KESTOV_UNPOISON(chunk, kChunk);
    std::free(chunk);
  }

 private:
  ChunkCache() = default;

  std::mutex mutex_;
  void* chunks_[kMaxChunks] = {};
  std::size_t count_ = 0;
};

Heap& heap_of(JSMallocState* state) { return *static_cast<Heap*>(state->opaque); }

void* js_allocate(JSMallocState* state, std::size_t size) {
  void* block = heap_of(state).allocate(size, state->malloc_limit, state->malloc_size);
  if (block != nullptr) ++state->malloc_count;
  return block;
}

void js_release(JSMallocState* state, void* block) {
  if (block == nullptr) return;
  heap_of(state).release(block, state->malloc_size);
  --state->malloc_count;
}

void* js_resize(JSMallocState* state, void* block, std::size_t size) {
  if (block == nullptr) return js_allocate(state, size);
  if (size == 0) {
    js_release(state, block);
    return nullptr;
  }
  return heap_of(state).resize(block, size, state->malloc_limit, state->malloc_size);
}

std::size_t js_usable(const void* block) { return block == nullptr ? 0 : Heap::usable(block); }

const JSMallocFunctions kFunctions = {js_allocate, js_release, js_resize, js_usable};

}  // namespace

const JSMallocFunctions& Heap::functions() { return kFunctions; }

Heap::~Heap() {
  for (void* chunk : chunks_) ChunkCache::instance().keep(chunk);
  for (void* header : large_) std::free(header);
}

void* Heap::carve(std::size_t bytes, std::size_t limit) {
  if (static_cast<std::size_t>(end_ - next_) < bytes) {
    const std::size_t most = limit > SIZE_MAX / 4 ? SIZE_MAX : kMaxReservedFactor * limit + kChunk;
    if (!fits(reserved_, kChunk, most)) return nullptr;
    void* chunk = ChunkCache::instance().take();
    if (chunk == nullptr) {
      chunk = std::malloc(kChunk);
      if (chunk == nullptr) return nullptr;
      KESTOV_POISON(chunk, kChunk);
    }
    chunks_.push_back(chunk);
    reserved_ += kChunk;
    // The tail of the old chunk is given up: at most one medium block's worth per chunk.
    next_ = static_cast<char*>(chunk);
    end_ = next_ + kChunk;
  }
  void* place = next_;
  next_ += bytes;
  return place;
}

void* Heap::allocate(std::size_t size, std::size_t limit, std::size_t& used) {
  if (size > kMediumMax) {
    if (size > kMaxBlock || !fits(used, size + sizeof(Header), limit)) return nullptr;
    if (large_.size() >= UINT32_MAX) return nullptr;
    large_.reserve(large_.size() + 1);  // before the block, so a failure here leaks nothing
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) return nullptr;
    *header = {kLarge, static_cast<std::uint32_t>(large_.size()), size};
    large_.push_back(header);
    used += cost(header);
    return header + 1;
  }
  const std::uint32_t klass = class_of(size);
  const std::size_t bytes = capacity(klass) + sizeof(Header);
  if (!fits(used, bytes, limit)) return nullptr;
  Header* header = nullptr;
  if (void* reused = free_[klass]; reused != nullptr) {
    KESTOV_UNPOISON(reused, sizeof(void*));
    std::memcpy(&free_[klass], reused, sizeof(void*));
    header = header_of(reused);
    KESTOV_UNPOISON(header, bytes);
  } else {
    header = static_cast<Header*>(carve(bytes, limit));
    if (header == nullptr) return nullptr;
    KESTOV_UNPOISON(header, bytes);
    *header = {klass, 0, 0};
  }
  used += bytes;
  return header + 1;
}

void Heap::release(void* block, std::size_t& used) {
  Header* header = header_of(block);
  used -= cost(header);
  if (header->klass == kLarge) {
    Header* last = static_cast<Header*>(large_.back());
    large_[header->slot] = last;
    last->slot = header->slot;
    large_.pop_back();
    std::free(header);
    return;
  }
  // The free list runs through the first bytes of each free block.
  std::memcpy(block, &free_[header->klass], sizeof(void*));
  free_[header->klass] = block;
  KESTOV_POISON(header, capacity(header->klass) + sizeof(Header));
}

void* Heap::resize(void* block, std::size_t size, std::size_t limit, std::size_t& used) {
  Header* header = header_of(block);
  if (header->klass == kLarge && size > kMediumMax) {
    const std::size_t old_cost = cost(header);
    if (size > kMaxBlock) return nullptr;
    if (size > header->size && !fits(used, size - header->size, limit)) {
      return nullptr;
    }
    auto* grown = static_cast<Header*>(std::realloc(header, sizeof(Header) + size));
    if (grown == nullptr) return nullptr;
    grown->size = size;
    large_[grown->slot] = grown;
    used = used - old_cost + cost(grown);
    return grown + 1;
  }
  const std::size_t have = usable(block);
  // A block that already fits and would not be half empty is kept as it is.
  if (header->klass != kLarge && size <= have && (have <= kSmallMax || size > have / 2)) {
    return block;
  }
  void* moved = allocate(size, limit, used);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(have, size));
  release(block, used);
  return moved;
}

namespace {

// Which 8-byte parts of `chunk` the sanitizer holds off limits, one flag each (none elsewhere).
void read_poison(const void* chunk, std::vector<unsigned char>& flags) {
#if defined(__SANITIZE_ADDRESS__)
  const char* bytes = static_cast<const char*>(chunk);
  for (std::size_t at = 0; at < kChunk; at += 8) {
    flags.push_back(__asan_address_is_poisoned(bytes + at) ? 1 : 0);
  }
#else
  (void)chunk;
  (void)flags;
#endif
}

void write_poison(void* chunk, const unsigned char* flags) {
#if defined(__SANITIZE_ADDRESS__)
  char* bytes = static_cast<char*>(chunk);
  for (std::size_t at = 0; at < kChunk; at += 8) {
    if (flags[at / 8]) ASAN_POISON_MEMORY_REGION(bytes + at, 8);
  }
#else
  (void)chunk;
  (void)flags;
#endif
}

}  // namespace

bool Heap::capture(Image& image) const {
  if (!large_.empty()) return false;
  // Not zeroed first: every byte is written at once.
  image.bytes.reset(new char[chunks_.size() * kChunk]);
  image.poisoned.clear();
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    read_poison(chunks_[i], image.poisoned);
    KESTOV_UNPOISON(chunks_[i], kChunk);
    std::memcpy(image.bytes.get() + i * kChunk, chunks_[i], kChunk);
    if (!image.poisoned.empty()) write_poison(chunks_[i], image.poisoned.data() + i * (kChunk / 8));
  }
  image.chunks = chunks_;
  image.reserved = reserved_;
  image.next = next_;
  image.end = end_;
  std::copy(std::begin(free_), std::end(free_), std::begin(image.free));
  return true;
}

void Heap::restore(const Image& image) {
  for (std::size_t i = image.chunks.size(); i < chunks_.size(); ++i) {
    ChunkCache::instance().keep(chunks_[i]);
  }
  for (void* header : large_) std::free(header);
  large_.clear();
  chunks_ = image.chunks;
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    KESTOV_UNPOISON(chunks_[i], kChunk);
    std::memcpy(chunks_[i], image.bytes.get() + i * kChunk, kChunk);
    if (!image.poisoned.empty()) write_poison(chunks_[i], image.poisoned.data() + i * (kChunk / 8));
  }
  reserved_ = image.reserved;
  next_ = image.next;
  end_ = image.end;
  std::copy(std::begin(image.free), std::end(image.free), std::begin(free_));
}

std::size_t Heap::usable(const void* block) {
  const Header* header = header_of(block);
  return header->klass == kLarge ? header->size : capacity(header->klass);
}

}  // namespace kestov::script
