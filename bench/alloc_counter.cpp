// Replaces the global allocation functions with counting ones; the memory comes from malloc.
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Each operator new below adds one here before it calls malloc, so failed requests count too; the
// deletes hand memory back with free and leave the total alone.
std::atomic<std::uint64_t> gAllocations{0};

void *countedAlloc(std::size_t size) {
  // Relaxed order is enough: the sum stays exact across threads, and no other data is published
  // through it.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion and throw; one byte avoids
  // that.
  if (void *p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

} // namespace

std::uint64_t ssi::bench::allocationCount() { return gAllocations.load(std::memory_order_relaxed); }

void *operator new(std::size_t size) { return countedAlloc(size); }
void *operator new[](std::size_t size) { return countedAlloc(size); }
// Does not use countedAlloc, whose bad_alloc would end the program at noexcept; failure returns
// null.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
