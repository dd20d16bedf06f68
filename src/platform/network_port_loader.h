// Network ports (rfc2217:// and socket://) live in a module of their own that links Qt Network,
// so that a program on a local port never loads Qt Network and what it brings along. The module
// is loaded on the first network port a program opens.
#pragma once

#include "serial_port.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace ssi {

// A new network port; throws PortError when there is none to be had.
using NetworkPortMaker = std::function<std::unique_ptr<SerialPort>()>;

// The module's one export: a new port, owned by the caller.
using NetworkPortFactory = SerialPort *(*)();
inline constexpr char kNetworkPortFactorySymbol[] = "ssi_make_network_serial_port";

class NetworkPortLoader {
public:
  // Looks for the module in these folders, in this order, and nowhere else.
  explicit NetworkPortLoader(QStringList folders);

  // Loads the module on the first call. Throws PortError saying what is missing and where it was
  // looked for; a later call looks again.
  [[nodiscard]] std::unique_ptr<SerialPort> make();

private:
  QStringList folders_;
  NetworkPortFactory factory_ = nullptr;
};

// The module's file name.
[[nodiscard]] QString networkPortModuleName();
// The programs' own folder, then the folder the package installs the module in.
[[nodiscard]] QStringList networkPortFolders();
// The programs' network ports, from one loader for the whole process.
[[nodiscard]] std::unique_ptr<SerialPort> makeNetworkSerialPort();

} // namespace ssi
