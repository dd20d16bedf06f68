// Typed errors of the platform layer. They are caught at the event boundary (shown in the standard
// error box) or in the receiver's dispatch (ends that handler only).
#pragma once

#include <stdexcept>
#include <string>

namespace ssi {

class PlatformError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A text that is not a whole number in 32-bit range.
class ConversionError : public PlatformError {
public:
  using PlatformError::PlatformError;
};

// The serial port could not be opened, written or listed.
class PortError : public PlatformError {
public:
  using PlatformError::PlatformError;
};

// The port's device is not there: not plugged in yet, or a name that is no device.
class PortMissing : public PortError {
public:
  using PortError::PortError;
};

// A connection made in the background is still on its way: nothing has failed yet.
class PortPending : public PortError {
public:
  using PortError::PortError;
};

} // namespace ssi
