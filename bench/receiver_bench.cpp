// Throughput of the receiver over a long mixed stream: bytes/s, and allocations per pass (0).
#include "alloc_counter.h"
#include "mixed_stream.h"

#include <benchmark/benchmark.h>

namespace {

// The buffer, the count and the handler live across passes, so frames add up over all iterations
// and are divided by their number below.
void BM_ReceiveMixedStream(benchmark::State &state) {
  const auto stream = ssi::bench::mixedStream(static_cast<std::size_t>(state.range(0)));
  ssi::RxBufferType buf{};
  std::int32_t count = 0;
  ssi::bench::CountingHandler handler;
  // Read after the stream is built, so that its allocations are not counted.
  const std::uint64_t allocsBefore = ssi::bench::allocationCount();
  for (auto _ : state) {
    ssi::bench::receiveAll(stream.data(), stream.size(), buf, count, handler);
    // Keeps the compiler from discarding the decoding as unused.
    benchmark::DoNotOptimize(handler.sum);
  }
  const std::uint64_t allocs = ssi::bench::allocationCount() - allocsBefore;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["frames_per_pass"] =
      static_cast<double>(handler.frames) / static_cast<double>(state.iterations());
  state.counters["allocs_per_pass"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
// Passes of 65536 and 1048576 bytes.
BENCHMARK(BM_ReceiveMixedStream)->Arg(1 << 16)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
