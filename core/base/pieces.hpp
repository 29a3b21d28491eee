#pragma once
// A body that grows piece by piece to an unknown size and ends as one string, holding its
// bytes once: a growing string copies itself at each doubling, and near a large cap the old
// and the new buffer would both be in memory.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestov::pieces {

class Pieces {
 public:
  Pieces() = default;
  Pieces(Pieces&& other) noexcept;
  Pieces& operator=(Pieces&& other) noexcept;
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  ~Pieces();

  void append(std::string_view bytes);
  std::size_t size() const { return size_; }
  // The bytes as one string; the pieces are released as they are copied, so the whole is
  // held about once. Leaves this empty.
  std::string take();

  // Small bodies stay in one string that grows as usual; past this, fixed blocks are mapped
  // from the system one by one, and each goes back to it as soon as it is copied out.
  static constexpr std::size_t kFirstBytes = 1u << 20;
  static constexpr std::size_t kBlockBytes = 2u << 20;

 private:
  void release();

  std::string first_;
  std::vector<char*> blocks_;  // each kBlockBytes long; only the last may be partly used
  std::size_t size_ = 0;
};

}  // namespace kestov::pieces
