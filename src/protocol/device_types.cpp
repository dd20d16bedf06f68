/*
 * Joins the keys of kDeviceTypes, in table order, into a phrase for messages.
 */
#include "device_types.h"

namespace ssi {

std::string deviceKeyList(std::string_view quote, std::int32_t defaultType) {
  std::string t;
  for (std::size_t i = 0; i < kDeviceTypes.size(); ++i) {
    if (i > 0) {
      t += i + 1 == kDeviceTypes.size() ? " or " : ", ";
    }
    t.append(quote).append(kDeviceTypes[i].key).append(quote);
    // DeviceNone matches no row, so no key is marked then.
    if (kDeviceTypes[i].type == defaultType) {
      t += " (default)";
    }
  }
  return t;
}

} // namespace ssi
