/*
 * Gathers bytes whose total is not known in advance, first in one string and then in memory blocks
 * mapped from the system, and joins them into a single string at the end. append fills first_
 * until a piece does not fit; from then on first_ stays as it is and everything goes to blocks_,
 * which keeps the bytes in order. The next write position is worked out from size_, so it must
 * grow with each copy.
 */
#include "base/pieces.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace kestov::pieces {
namespace {

// Mapped directly: a block freed through the allocator may stay in its heap, resident.
char* map_block() {
  void* block = ::mmap(nullptr, Pieces::kBlockBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(block);
}

void unmap_block(char* block) { ::munmap(block, Pieces::kBlockBytes); }

}  // namespace

Pieces::Pieces(Pieces&& other) noexcept
    : first_(std::move(other.first_)),
      blocks_(std::exchange(other.blocks_, {})),
      size_(std::exchange(other.size_, 0)) {}

Pieces& Pieces::operator=(Pieces&& other) noexcept {
  if (this == &other) return *this;
  // The blocks held here are unmapped first, since replacing a vector of raw pointers frees none
  // of them. The check above keeps a self-assignment from releasing its own source.
  release();
  first_ = std::move(other.first_);
  blocks_ = std::exchange(other.blocks_, {});
  size_ = std::exchange(other.size_, 0);
  return *this;
}

Pieces::~Pieces() { release(); }

void Pieces::release() {
  for (char* block : blocks_) unmap_block(block);
  blocks_.clear();
  first_ = std::string();
  size_ = 0;
}

void Pieces::append(std::string_view bytes) {
  if (blocks_.empty() && first_.size() + bytes.size() <= kFirstBytes) {
    first_.append(bytes);
    size_ += bytes.size();
    return;
  }
  while (!bytes.empty()) {
    const std::size_t in_blocks = size_ - first_.size();
    std::size_t used = in_blocks % kBlockBytes;
    // With 1 MiB in first_ and a size_ of 3 MiB, in_blocks is 2 MiB: used is 0 and the quotient 1
    // equals blocks_.size(), so a second block is mapped.
    if (used == 0 && in_blocks / kBlockBytes == blocks_.size()) {
      blocks_.push_back(map_block());
    }
    const std::size_t n = std::min(bytes.size(), kBlockBytes - used);
    std::memcpy(blocks_.back() + used, bytes.data(), n);
    bytes.remove_prefix(n);
    size_ += n;
  }
}

std::string Pieces::take() {
  if (blocks_.empty()) {
    size_ = 0;
    return std::exchange(first_, std::string());
  }
  // A large reservation is mapped fresh and costs memory only as it is written, while the
  // blocks are given back one by one.
  std::string out;
  // With the whole size reserved here, no append below reallocates or throws. That matters in the
  // loop, where blocks_ still lists blocks that are already unmapped.
  out.reserve(size_);
  out.append(first_);
  first_ = std::string();
  std::size_t left = size_ - out.size();
  for (char* block : blocks_) {
    const std::size_t n = std::min(left, kBlockBytes);
    out.append(block, n);
    left -= n;
    unmap_block(block);
  }
  blocks_.clear();
  size_ = 0;
  return out;
}

}  // namespace kestov::pieces
