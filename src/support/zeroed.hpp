// ZeroedArray<T>: a fixed-size array of trivially copyable cells that starts all-zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "support/abort.hpp"
#include "support/pages.hpp"

namespace kestrova {

// Matrices and export buffers are zero-filled at their final size and then written sparsely or
// in parallel. A large array is a mapping of its own of fresh zero pages, advised for huge
// pages: the zero fill costs nothing up front, and the pages are first touched by the workers
// that write them. (calloc would do the same only when the allocator happens to map the block
// afresh; a block it reuses from the heap is zeroed serially, and touched, right here.)
template <class T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t count) : size_(count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(T)) {
      internal_error("capacity overflow");
    }
    if (count != 0) {
      data_ = static_cast<T*>(is_large(count) ? pages::map_zero_pages(count * sizeof(T))
                                              : std::calloc(count, sizeof(T)));
      if (data_ == nullptr) throw std::bad_alloc();
    }
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ZeroedArray(ZeroedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    if (this != &other) {
      release(data_, size_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~ZeroedArray() { release(data_, size_); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::span<T> span() noexcept { return {data_, size_}; }
  std::span<const T> span() const noexcept { return {data_, size_}; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  void reset() noexcept { *this = ZeroedArray(); }

 private:
  static bool is_large(std::size_t count) noexcept {
    return count * sizeof(T) >= pages::kLargeBytes;
  }
  static void release(T* data, std::size_t count) noexcept {
    if (is_large(count)) {
      pages::unmap_zero_pages(data, count * sizeof(T));
    } else {
      std::free(data);
    }
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kestrova
