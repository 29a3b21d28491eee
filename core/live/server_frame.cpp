// The frames' texts and the blocks they lie in (live/server_frame.hpp).
#include "live/server_frame.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace kestov::live::server {

TextBlock::~TextBlock() {
  if (base) ::munmap(base, capacity);
}

std::shared_ptr<TextBlock> TextBlock::make(std::size_t bytes) {
  auto block = std::make_shared<TextBlock>();
  const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
  if (bytes < kBytes) {
    block->capacity = (bytes + page - 1) / page * page;
    void* area = ::mmap(nullptr, block->capacity, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    block->base = static_cast<char*>(area);
    return block;
  }
  // Twice the size, so that an aligned piece lies within; the rest goes back at once.
  void* area = ::mmap(nullptr, 2 * kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
  if (area == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (start + kBytes - 1) & ~(kBytes - 1);
  if (aligned > start) ::munmap(area, aligned - start);
  ::munmap(reinterpret_cast<void*>(aligned + kBytes), start + kBytes - aligned);
  block->base = reinterpret_cast<char*>(aligned);
  block->capacity = kBytes;
  // Only a hint: without large pages the block is memory like any other.
  ::madvise(block->base, kBytes, MADV_HUGEPAGE);
  return block;
}

Frame::Frame(std::shared_ptr<TextBlock> block, std::string_view bytes)
    : block_(std::move(block)), bytes_(bytes) {
  block_->live.fetch_add(bytes_.size(), std::memory_order_relaxed);
}

Frame::~Frame() {
  if (block_) block_->live.fetch_sub(bytes_.size(), std::memory_order_relaxed);
}

bool Frame::sparse() const {
  return block_ && 4 * block_->live.load(std::memory_order_relaxed) < block_->capacity;
}

}  // namespace kestov::live::server
