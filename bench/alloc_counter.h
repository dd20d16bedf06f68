// Counts calls of the global operator new in the binary that links alloc_counter.cpp.
#pragma once

#include <cstdint>

namespace ssi::bench {

[[nodiscard]] std::uint64_t allocationCount();

} // namespace ssi::bench
