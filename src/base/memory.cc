#include "base/memory.h"

#include <cstdlib>

#if TAVRO_FAULT_INJECTION
#include <atomic>
#endif

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace tavro::memory {
namespace {

#if TAVRO_FAULT_INJECTION
std::atomic<std::size_t> gAllocations{0};
std::atomic<std::size_t> gFailAt{0};
std::atomic<std::size_t> gLive{0};

// Counts the attempt and tells whether it is the one armed to fail.
bool injectedFailure() noexcept {
  const std::size_t n = gAllocations.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::size_t at = gFailAt.load(std::memory_order_relaxed);
  return at != 0 && n == at;
}
#endif

void* allocateZeroed(std::size_t bytes) noexcept {
#if defined(_WIN32)
  // Movable and zero-initialised, locked at once: the code only ever sees the locked pointer.
  HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
  if (handle == nullptr) return nullptr;
  void* block = GlobalLock(handle);
  if (block == nullptr) GlobalFree(handle);
  return block;
#else
  return std::calloc(1, bytes);
#endif
}

void releaseZeroed(void* block) noexcept {
#if defined(_WIN32)
  // The block is released from its pointer alone: back to its handle, unlock, free.
  HGLOBAL handle = GlobalHandle(block);
  GlobalUnlock(handle);
  GlobalFree(handle);
#else
  std::free(block);
#endif
}

}  // namespace

void* allocate(std::size_t bytes, MemoryPool pool) noexcept {
#if TAVRO_FAULT_INJECTION
  if (injectedFailure()) return nullptr;
#endif
  if (bytes == 0) bytes = 1;
  void* block = pool == MemoryPool::work ? allocateZeroed(bytes) : std::malloc(bytes);
#if TAVRO_FAULT_INJECTION
  if (block != nullptr) gLive.fetch_add(1, std::memory_order_relaxed);
#endif
  return block;
}

void release(void* block, MemoryPool pool) noexcept {
  if (block == nullptr) return;
#if TAVRO_FAULT_INJECTION
  gLive.fetch_sub(1, std::memory_order_relaxed);
#endif
  if (pool == MemoryPool::work) {
    releaseZeroed(block);
  } else {
    std::free(block);
  }
}

#if TAVRO_FAULT_INJECTION
namespace testing {

void armAllocationFailure(std::size_t n) noexcept {
  gFailAt.store(n, std::memory_order_relaxed);
  gAllocations.store(0, std::memory_order_relaxed);
}

std::size_t allocationCount() noexcept { return gAllocations.load(std::memory_order_relaxed); }

std::size_t liveBlockCount() noexcept { return gLive.load(std::memory_order_relaxed); }

}  // namespace testing
#endif

}  // namespace tavro::memory
