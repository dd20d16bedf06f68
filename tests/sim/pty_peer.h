// The program's end of a simulator's pseudo-terminal, as the simulator tests drive it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace sim::test {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Reads until `expect` bytes came or the wait ran out.
inline Bytes readFor(int port, std::size_t expect, int waitMs) {
  Bytes got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  while (got.size() < expect) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd pfd{port, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
      break;
    }
    std::uint8_t buf[64];
    const ssize_t n = ::read(port, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// Writes the request, then reads as readFor does.
inline Bytes exchange(int port, const Bytes &request, std::size_t expect, int waitMs = 2000) {
  EXPECT_EQ(::write(port, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  return readFor(port, expect, waitMs);
}

// After a swap the old encoder may answer until the swap is handled, and a request on the wire
// while the encoder changes is lost: asks until the wanted answer comes or 3 s have passed, and
// returns the last answer.
inline Bytes askUntil(int port, const Bytes &request, const Bytes &wanted) {
  Bytes answer;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  do {
    answer = exchange(port, request, wanted.size(), 200);
  } while (answer != wanted && Clock::now() < deadline);
  return answer;
}

} // namespace sim::test
