/*
 * Puts a ser2net child process in front of serial devices and reads back the speed of a device's
 * line. The constructor picks ports, writes a configuration into the temporary directory, starts
 * the program and waits until the ports listen; an early return leaves started_ false. The URL
 * methods index the port lists filled on the way, and stop ends the process on request or from the
 * destructor.
 */
#include "ser2net_process.h"

#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace ssi::test {
namespace {

// Listening sockets on the loopback address, from the kernel's table: asking by connecting
// would open the device as a client does.
bool listening(quint16 port) {
  QFile table(QStringLiteral("/proc/net/tcp"));
  if (!table.open(QIODevice::ReadOnly)) {
    return false;
  }
  const QByteArray local =
      QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  for (const QByteArray &line : table.readAll().split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    // Field 1 is the local address and field 3 the socket state, where 0A means listening. The
    // size check skips the blank last line.
    if (fields.size() > 3 && fields[1] == local && fields[3] == "0A") {
      return true;
    }
  }
  return false;
}

} // namespace

QString Ser2netProcess::program() {
  return QStandardPaths::findExecutable(
      QStringLiteral("ser2net"),
      {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/sbin")});
}

Ser2netProcess::Ser2netProcess(const QStringList &devices) {
  const QString path = program();
  if (path.isEmpty() || !dir_.isValid()) {
    return;
  }
  {
    // Free ports, held together so that they differ.
    std::vector<std::unique_ptr<QTcpServer>> held;
    // Two ports for each device, even turns for telnet and odd for raw: with two devices, turns 0
    // and 2 are telnet, 1 and 3 raw. The sockets close at the end of this block, before ser2net
    // starts, so that it can bind the ports.
    for (qsizetype i = 0; i < 2 * devices.size(); ++i) {
      held.push_back(std::make_unique<QTcpServer>());
      if (!held.back()->listen(QHostAddress::LocalHost)) {
        return;
      }
      (i % 2 == 0 ? telnetPorts_ : rawPorts_).push_back(held.back()->serverPort());
    }
  }
  QString yaml;
  for (qsizetype i = 0; i < devices.size(); ++i) {
    const auto n = static_cast<std::size_t>(i);
    // Each arg call fills the lowest numbered marker left, in all its places, so the calls must
    // stay in the order index, telnet port, raw port, device.
    yaml += QStringLiteral("connection: &telnet%1\n"
                           "  accepter: telnet(rfc2217),tcp,127.0.0.1,%2\n"
                           "  connector: serialdev,%4,9600n81,local\n"
                           "connection: &raw%1\n"
                           "  accepter: tcp,127.0.0.1,%3\n"
                           "  connector: serialdev,%4,9600n81,local\n")
                .arg(i)
                .arg(telnetPorts_[n])
                .arg(rawPorts_[n])
                .arg(devices[i]);
  }
  const QString config = dir_.filePath(QStringLiteral("ser2net.yaml"));
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) {
    return;
  }
  file.write(yaml.toUtf8());
  // Closing flushes the text to the file before the child reads it.
  file.close();
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.start(path, {QStringLiteral("-d"), QStringLiteral("-u"), QStringLiteral("-c"), config});
  if (!process_.waitForStarted(5000)) {
    return;
  }
  started_ = QTest::qWaitFor(
      [this] {
        // A child that has exited keeps the result false until the five seconds are over.
        if (process_.state() != QProcess::Running) {
          return false;
        }
        for (std::size_t n = 0; n < telnetPorts_.size(); ++n) {
          if (!listening(telnetPorts_[n]) || !listening(rawPorts_[n])) {
            return false;
          }
        }
        return true;
      },
      5000);
}

Ser2netProcess::~Ser2netProcess() { stop(); }

QString Ser2netProcess::rfc2217Url(std::size_t index) const {
  return QStringLiteral("rfc2217://127.0.0.1:%1").arg(telnetPorts_.at(index));
}

QString Ser2netProcess::socketUrl(std::size_t index) const {
  return QStringLiteral("socket://127.0.0.1:%1").arg(rawPorts_.at(index));
}

void Ser2netProcess::stop() {
  if (process_.state() == QProcess::NotRunning) {
    return;
  }
  process_.terminate();
  if (!process_.waitForFinished(3000)) {
    process_.kill();
    process_.waitForFinished(3000);
  }
}

QString Ser2netProcess::log() {
  // Reading drains the channel, so log_ keeps what earlier calls took out.
  log_ += QString::fromUtf8(process_.readAll());
  return log_;
}

int lineSpeedOf(const QString &device) {
  const QByteArray path = device.toLocal8Bit();
  // O_NOCTTY keeps the device from becoming the controlling terminal, and O_NONBLOCK keeps the
  // open from waiting for a carrier.
  const int fd = ::open(path.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  termios tio{};
  const bool ok = tcgetattr(fd, &tio) == 0;
  ::close(fd);
  if (!ok) {
    return 0;
  }
  switch (cfgetospeed(&tio)) {
  case B9600:
    return 9600;
  case B19200:
    return 19200;
  case B38400:
    return 38400;
  case B57600:
    return 57600;
  case B115200:
    return 115200;
  default:
    // A speed was read but is not in this list, unlike 0, which stands for a failed open or read.
    return -1;
  }
}

} // namespace ssi::test
