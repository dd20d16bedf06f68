// The network port module's one entry point, found by name with QLibrary.
#include "network_port_loader.h"
#include "network_serial_port.h"

extern "C" __attribute__((visibility("default"))) ssi::SerialPort *ssi_make_network_serial_port() {
  return new ssi::NetworkSerialPort();
}

// The loader resolves the factory by this name and calls it through this type.
static_assert(std::is_same_v<decltype(&ssi_make_network_serial_port), ssi::NetworkPortFactory>);
