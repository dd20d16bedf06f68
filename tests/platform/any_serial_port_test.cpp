// The port that picks its implementation by name passes the client's drop of stale input on to
// the port that holds it, and gets its network ports from a module loaded on demand.
#include "platform/any_serial_port.h"
#include "platform/errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <pty.h>
#include <unistd.h>

namespace {

struct Pty {
  Pty() {
    char buffer[256] = {};
    if (openpty(&master, &slave, buffer, nullptr, nullptr) == 0) {
      name = QString::fromLatin1(buffer);
    }
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;
  int master = -1;
  int slave = -1;
  QString name;
};

TEST(AnySerialPort, DiscardingInputReachesTheDevicePort) {
  Pty pty;
  ASSERT_FALSE(pty.name.isEmpty());
  ssi::AnySerialPort port;
  port.setPortName(pty.name);
  port.open();
  ASSERT_EQ(::write(pty.master, "late", 4), 4);
  ASSERT_TRUE(QTest::qWaitFor([&port] { return port.bytesAvailable() == 4; }, 5000));
  port.discardInput();
  EXPECT_EQ(port.bytesAvailable(), 0);
  port.close();
}

// Without the module a network port fails to open, saying what is missing and where it was
// looked for; the port is as it was, and a device path still opens on it.
TEST(AnySerialPort, NetworkPortWithoutItsModuleFailsToOpenAndSaysWhy) {
  QTemporaryDir empty;
  QTemporaryDir broken;
  ASSERT_TRUE(empty.isValid() && broken.isValid());
  const QString module = ssi::networkPortModuleName();
  QFile junk(broken.filePath(module));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a library");
  junk.close();
  // A module in the working directory is never taken, not even for a folder named ".".
  const QString home = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(broken.path()));
  const std::unique_ptr<void, std::function<void(void *)>> back(
      &junk, [&home](void *) { QDir::setCurrent(home); });

  const QString head = "Port rfc2217://127.0.0.1:1 cannot be opened: network ports need " + module;
  const struct {
    QStringList folders;
    QString text; // the whole message, or its start when it ends in "..."
  } cases[] = {
      {{}, head + ", which was not found in (no folder)"},
      {{empty.path(), "."}, head + ", which was not found in " + empty.path() + ", ."},
      {{empty.path(), broken.path()}, head + ", which could not be loaded: ..."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.folders.join(' ').toStdString());
    ssi::NetworkPortLoader loader(c.folders);
    ssi::AnySerialPort port([&loader] { return loader.make(); });
    int events = 0;
    port.onOpen = [&events] { ++events; };
    port.onClose = [&events] { ++events; };
    for (int attempt = 0; attempt < 2; ++attempt) { // a failed load is tried again, and fails again
      port.setPortName(QStringLiteral("rfc2217://127.0.0.1:1"));
      try {
        port.open();
        ADD_FAILURE() << "opened";
      } catch (const ssi::PortError &e) {
        const QString text = QString::fromStdString(e.what());
        if (c.text.endsWith("...")) {
          EXPECT_TRUE(text.startsWith(c.text.chopped(3))) << text.toStdString();
          EXPECT_TRUE(text.contains(broken.filePath(module))) << text.toStdString();
        } else {
          EXPECT_EQ(text.toStdString(), c.text.toStdString());
        }
      }
      EXPECT_FALSE(port.isOpen());
      EXPECT_EQ(port.portName(), "rfc2217://127.0.0.1:1");
    }
    EXPECT_EQ(events, 0);

    Pty pty;
    ASSERT_FALSE(pty.name.isEmpty());
    port.setPortName(pty.name);
    port.open();
    EXPECT_TRUE(port.isOpen());
    port.close();
    EXPECT_EQ(events, 2);
  }
}

// The programs' module, found in the folder the build puts it in, makes working network ports.
TEST(AnySerialPort, NetworkPortsComeFromTheModule) {
  ssi::NetworkPortLoader loader({QStringLiteral(SSI_NETPORT_DIR)});
  ssi::AnySerialPort port([&loader] { return loader.make(); });
  port.setPortName(QStringLiteral("socket://127.0.0.1:1"));
  EXPECT_FALSE(port.canSetSpeed());
  try {
    port.open();
    ADD_FAILURE() << "opened";
  } catch (const ssi::PortError &e) {
    // The module's own text: it got as far as the connection.
    EXPECT_TRUE(QString::fromStdString(e.what()).contains("127.0.0.1")) << e.what();
    EXPECT_FALSE(QString::fromStdString(e.what()).contains("network ports need")) << e.what();
  }
  EXPECT_FALSE(port.isOpen());
}

} // namespace
