// The server's line reader on any bytes, cut into reads at the places the input's first byte
// picks, against the plain split of the same bytes: the same lines, up to the first one over the
// limit, whatever the reads.
#include "server/line_reader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  constexpr std::size_t kLimit = 64;
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view bytes(reinterpret_cast<const char *>(data + 1), size - 1);

  ssi::server::LineReader reader(kLimit);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const bool took = reader.feed(bytes.substr(at, step), lines);
    if (took == reader.overflowed()) {
      std::abort();
    }
  }

  std::vector<std::string> expected;
  bool over = false;
  std::string_view rest = bytes;
  for (;;) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.size() > kLimit) {
      over = true;
      break;
    }
    if (end == std::string_view::npos) {
      break;
    }
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    expected.emplace_back(line);
    rest.remove_prefix(end + 1);
  }
  if (lines != expected || reader.overflowed() != over || reader.pending() > kLimit) {
    std::abort();
  }
  return 0;
}
