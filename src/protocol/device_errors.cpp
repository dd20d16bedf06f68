#include "device_errors.h"

namespace ssi {

const char *deviceErrorText(std::int32_t code) {
  // Compared unsigned, so widened bytes 0x80..0xFF fall into "unknown" like 7..127.
  switch (static_cast<std::uint32_t>(code)) {
  case 1:
    return "Baud Rate Error";
  case 2:
    return "Flash Memory Error";
  case 3:
    return "Wrong Command";
  case 4:
    return "Wrong Parameter ID";
  case 5:
    return "Wrong Parameter Value";
  case 6:
    return "Fatal Error";
  default:
    return "Unknown error code";
  }
}

} // namespace ssi
