#include "ser2net_process.h"

#include <QFile>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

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

Ser2netProcess::Ser2netProcess(const QString &device) {
  const QString path = program();
  if (path.isEmpty() || !dir_.isValid()) {
    return;
  }
  {
    // Two free ports, held together so that they differ.
    QTcpServer a;
    QTcpServer b;
    if (!a.listen(QHostAddress::LocalHost) || !b.listen(QHostAddress::LocalHost)) {
      return;
    }
    telnetPort_ = a.serverPort();
    rawPort_ = b.serverPort();
  }
  const QString config = dir_.filePath(QStringLiteral("ser2net.yaml"));
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) {
    return;
  }
  file.write(QStringLiteral("connection: &telnet\n"
                            "  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                            "  connector: serialdev,%3,9600n81,local\n"
                            "connection: &raw\n"
                            "  accepter: tcp,127.0.0.1,%2\n"
                            "  connector: serialdev,%3,9600n81,local\n")
                 .arg(telnetPort_)
                 .arg(rawPort_)
                 .arg(device)
                 .toUtf8());
  file.close();
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.start(path, {QStringLiteral("-d"), QStringLiteral("-u"), QStringLiteral("-c"), config});
  if (!process_.waitForStarted(5000)) {
    return;
  }
  started_ = QTest::qWaitFor(
      [this] {
        return process_.state() == QProcess::Running && listening(telnetPort_) &&
               listening(rawPort_);
      },
      5000);
}

Ser2netProcess::~Ser2netProcess() { stop(); }

QString Ser2netProcess::rfc2217Url() const {
  return QStringLiteral("rfc2217://127.0.0.1:%1").arg(telnetPort_);
}

QString Ser2netProcess::socketUrl() const {
  return QStringLiteral("socket://127.0.0.1:%1").arg(rawPort_);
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
  log_ += QString::fromUtf8(process_.readAll());
  return log_;
}

int lineSpeedOf(const QString &device) {
  const QByteArray path = device.toLocal8Bit();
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
    return -1;
  }
}

} // namespace ssi::test
