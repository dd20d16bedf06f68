/*
 * Hands out a new AnySerialPort per call, owned by the caller.
 */
#include "port_factory.h"

#include "any_serial_port.h"

namespace ssi {

std::unique_ptr<SerialPort> makeSerialPort() { return std::make_unique<AnySerialPort>(); }

} // namespace ssi
