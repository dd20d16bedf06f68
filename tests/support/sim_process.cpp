/*
 * Runs the simulator as a child process and talks to it over two channels: its first stdout line
 * gives the device path, and a Unix socket in the temporary directory carries commands. The
 * constructor blocks until that line is there, and an empty path afterwards means the start
 * failed. Each command opens a connection of its own, so no socket is held between calls.
 */
#include "sim_process.h"

#include <algorithm>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ssi::test {

SimProcess::SimProcess(const QStringList &options)
    : controlPath_(dir_.filePath(QStringLiteral("control"))) {
  process_.start(QStringLiteral(SSI_SIM_PATH),
                 QStringList{QStringLiteral("--control"), controlPath_} + options);
  if (!process_.waitForStarted(5000)) {
    return;
  }
  // The first line on stdout is the device path.
  while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
  }
  device_ = QString::fromUtf8(process_.readLine()).trimmed();
}

SimProcess::~SimProcess() {
  if (process_.state() != QProcess::NotRunning) {
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
      process_.kill();
      process_.waitForFinished(3000);
    }
  }
}

QString SimProcess::control(const QString &command) {
  const QByteArray path = controlPath_.toLocal8Bit();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, so that a zero byte from the initialiser remains after the copied
  // path.
  if (static_cast<std::size_t>(path.size()) >= sizeof addr.sun_path) {
    return {};
  }
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {};
  }
  QByteArray answer;
  const QByteArray line = command.toUtf8() + '\n';
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
      ::write(fd, line.constData(), static_cast<std::size_t>(line.size())) == line.size()) {
    pollfd pfd{fd, POLLIN, 0};
    char buf[256];
    // One read may bring only part of the line, so reading goes on until the newline; 3000 ms of
    // silence, end of stream or an error ends it with what has come.
    while (!answer.endsWith('\n') && ::poll(&pfd, 1, 3000) == 1) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      answer.append(buf, static_cast<qsizetype>(n));
    }
  }
  ::close(fd);
  return QString::fromUtf8(answer).trimmed();
}

void SimProcess::pullCable() {
  if (process_.state() != QProcess::NotRunning) {
    control(QStringLiteral("pull"));
    process_.waitForFinished(3000);
  }
}

void SimProcess::swapEncoder() {
  if (process_.state() != QProcess::NotRunning) {
    control(QStringLiteral("swap"));
  }
}

QString SimProcess::log() {
  // Reading drains the process's buffer, so the text is gathered in log_ and each call returns the
  // whole.
  log_ += QString::fromUtf8(process_.readAllStandardError());
  return log_;
}

} // namespace ssi::test
