// Working memory of the library: owned, zero-filled blocks released on every path.
//
// Every buffer a call needs is allocated within that call and owned by a Buffer, whose
// destructor releases it, so an early return for a failure cannot leak. A failed allocation gives
// an empty Buffer (tested with `if (!buf)`); the function that owns the buffer turns it into its
// out-of-memory code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace tavro {

enum class MemoryPool : std::uint8_t {
  // Working buffers, zero-filled. On Windows these are movable global-memory blocks, locked at
  // once; elsewhere the C runtime's zero-filled allocation.
  work,
  // C runtime heap, contents undefined: for large tables whose users clear what they need.
  heap,
};

namespace memory {

// `bytes` from the pool, or null when the block cannot be had. A request for 0 bytes gets a
// block of 1 byte, so null always means failure.
[[nodiscard]] void* allocate(std::size_t bytes, MemoryPool pool) noexcept;

// Releases a block from its pointer alone; null is accepted and does nothing.
void release(void* block, MemoryPool pool) noexcept;

#if TAVRO_FAULT_INJECTION
// Test switches, compiled only into builds configured with TAVRO_FAULT_INJECTION.
namespace testing {
// Makes the n-th allocation from now fail (n >= 1) and restarts the allocation count; n = 0
// turns failures off (and also restarts the count).
void armAllocationFailure(std::size_t n) noexcept;
// Allocations attempted since the last arm, the failed one included.
[[nodiscard]] std::size_t allocationCount() noexcept;
// Blocks allocated and not yet released, over the whole process.
[[nodiscard]] std::size_t liveBlockCount() noexcept;
}  // namespace testing
#endif

}  // namespace memory

// A block of `size()` elements of T from one pool, released when the Buffer goes.
template <class T, MemoryPool Pool>
class PooledBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "pooled buffers hold plain data only");

 public:
  PooledBuffer() = default;

  // `count` elements, or an empty buffer when the memory cannot be had or the byte count does
  // not fit in size_t.
  [[nodiscard]] static PooledBuffer allocate(std::size_t count) noexcept {
    PooledBuffer b;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) return b;
    b.data_ = static_cast<T*>(memory::allocate(count * sizeof(T), Pool));
    if (b.data_ != nullptr) b.size_ = count;
    return b;
  }

  PooledBuffer(PooledBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PooledBuffer& operator=(PooledBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { reset(); }

  void reset() noexcept {
    memory::release(data_, Pool);
    data_ = nullptr;
    size_ = 0;
  }

  [[nodiscard]] explicit operator bool() const noexcept { return data_ != nullptr; }
  [[nodiscard]] T* data() noexcept { return data_; }
  [[nodiscard]] const T* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  [[nodiscard]] std::span<T> span() noexcept { return {data_, size_}; }
  [[nodiscard]] std::span<const T> span() const noexcept { return {data_, size_}; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// Zero-filled working buffer of one call.
template <class T>
using WorkBuffer = PooledBuffer<T, MemoryPool::work>;

// Uncleared heap buffer of one call.
template <class T>
using HeapBuffer = PooledBuffer<T, MemoryPool::heap>;

}  // namespace tavro
