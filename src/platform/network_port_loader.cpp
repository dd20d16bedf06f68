/*
 * Makes network ports through a factory function resolved from a module at run time. The first
 * successful make() keeps the factory, and later calls go straight to it. makeNetworkSerialPort()
 * puts one shared loader behind a lock for the whole process.
 */
#include "network_port_loader.h"

#include "errors.h"
#include "module_symbol.h"

#include <QCoreApplication>

#include <mutex>
#include <utility>

namespace ssi {

NetworkPortLoader::NetworkPortLoader(QStringList folders) : folders_(std::move(folders)) {}

std::unique_ptr<SerialPort> NetworkPortLoader::make() {
  if (factory_ == nullptr) {
    const QString file = networkPortModuleName();
    QStringList failures;
    factory_ = reinterpret_cast<NetworkPortFactory>(
        moduleSymbol(folders_, file, kNetworkPortFactorySymbol, failures));
    if (factory_ == nullptr) {
      QString text = QStringLiteral("network ports need %1, which was not found in %2")
                         .arg(file, folders_.isEmpty() ? QStringLiteral("(no folder)")
                                                       : folders_.join(QStringLiteral(", ")));
      // A module that was found but failed to load replaces the "not found" text with the load
      // errors.
      if (!failures.isEmpty()) {
        text = QStringLiteral("network ports need %1, which could not be loaded: %2")
                   .arg(file, failures.join(QStringLiteral("; ")));
      }
      throw PortError(text.toStdString());
    }
  }
  return std::unique_ptr<SerialPort>(factory_());
}

QString networkPortModuleName() { return QStringLiteral(SSI_NETPORT_FILE); }

QStringList networkPortFolders() {
  QStringList folders;
  // applicationDirPath() needs an application object. The shared loader takes this list once, so
  // an application created after that adds no folder.
  if (QCoreApplication::instance() != nullptr) {
    folders << QCoreApplication::applicationDirPath();
  }
  folders << QStringLiteral(SSI_NETPORT_INSTALL_DIR);
  return folders;
}

std::unique_ptr<SerialPort> makeNetworkSerialPort() {
  static std::mutex mutex;
  static NetworkPortLoader loader(networkPortFolders());
  // make() tests and sets factory_ without a lock of its own.
  const std::scoped_lock lock(mutex);
  return loader.make();
}

} // namespace ssi
