#include "port_factory.h"

#include "qt_serial_port.h"

namespace ssi {

std::unique_ptr<SerialPort> makeSerialPort() { return std::make_unique<QtSerialPort>(); }

} // namespace ssi
