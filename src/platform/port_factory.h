// Where a program gets its serial port: the one place that turns a port's name into the
// implementation that serves it. Programs call makeSerialPort(); tests hand their own factory
// to the code under test instead.
#pragma once

#include "serial_port.h"

#include <functional>
#include <memory>

namespace ssi {

using PortFactory = std::function<std::unique_ptr<SerialPort>()>;

// A port for any name the programs accept; its name is set before it is opened.
[[nodiscard]] std::unique_ptr<SerialPort> makeSerialPort();

} // namespace ssi
