// The configuration that the parameter fields hold, as Write Parameters and the File menu take it.
#pragma once

#include "config/field_rules.h"

#include <optional>

namespace ssi {

class TForm1;

// The device type, output code, full scale and (multiturn) turns of the window, checked as a
// whole before anything leaves: every value is there, converts, and meets the device type's
// rules. On the first refusal its box is shown, the focus goes to the field concerned and the
// result is nullopt.
[[nodiscard]] std::optional<Configuration> checkedFieldConfiguration(TForm1 &f);

// Puts a configuration of the window's device type into the fields and the output code, as
// program text: no field rule runs.
void showConfiguration(TForm1 &f, const Configuration &configuration);

} // namespace ssi
