// The power-of-two test shared by the full-scale and turns rules.
#pragma once

#include <cstdint>

namespace ssi {

// True for every power of two, and also for 1 and below: the minimum rules catch those.
[[nodiscard]] bool IsPowerOfTwo(std::int32_t v);

} // namespace ssi
