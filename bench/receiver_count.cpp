// Runs the receiver once over N bytes of the mixed stream, for instruction counting under
// callgrind (collect only inside feedStream), and counts the allocations made while receiving.
#include "alloc_counter.h"
#include "mixed_stream.h"

#include <cstdio>
#include <cstdlib>

// Kept out of line under a plain name so callgrind's --toggle-collect can select it.
extern "C" __attribute__((noinline)) void feedStream(const std::uint8_t *data, std::size_t n,
                                                     ssi::FrameHandler *handler) {
  ssi::RxBufferType buf{};
  std::int32_t count = 0;
  ssi::bench::receiveAll(data, n, buf, count, *handler);
}

int main(int argc, char **argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const auto stream = ssi::bench::mixedStream(n);
  ssi::bench::CountingHandler handler;
  const std::uint64_t before = ssi::bench::allocationCount();
  feedStream(stream.data(), stream.size(), &handler);
  const std::uint64_t allocs = ssi::bench::allocationCount() - before;
  std::printf("bytes=%zu frames=%llu allocations=%llu\n", stream.size(),
              static_cast<unsigned long long>(handler.frames),
              static_cast<unsigned long long>(allocs));
  return allocs == 0 ? 0 : 1;
}
