// Debian's ser2net started as a child process on the loopback address in front of devices
// (pseudo-terminals of ssi-encoder-sim): for each device an RFC 2217 accepter and a raw TCP
// accepter, each on a free port, in the foreground and without lock files.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <vector>

namespace ssi::test {

class Ser2netProcess {
public:
  explicit Ser2netProcess(const QString &device) : Ser2netProcess(QStringList{device}) {}
  explicit Ser2netProcess(const QStringList &devices);
  ~Ser2netProcess();
  Ser2netProcess(const Ser2netProcess &) = delete;
  Ser2netProcess &operator=(const Ser2netProcess &) = delete;

  // The program's path; empty when ser2net is not installed.
  [[nodiscard]] static QString program();

  // Every accepter listens.
  [[nodiscard]] bool started() const { return started_; }
  // The accepters of the device given at `index`.
  [[nodiscard]] QString rfc2217Url(std::size_t index = 0) const;
  [[nodiscard]] QString socketUrl(std::size_t index = 0) const;
  // Ends the server and with it every connection.
  void stop();
  // What ser2net printed, for failure messages.
  [[nodiscard]] QString log();

private:
  QTemporaryDir dir_;
  QProcess process_;
  std::vector<quint16> telnetPorts_; // a device each
  std::vector<quint16> rawPorts_;
  bool started_ = false;
  QString log_;
};

// The output speed the device's line is set to now, in bit/s (0 when it cannot be read).
[[nodiscard]] int lineSpeedOf(const QString &device);

} // namespace ssi::test
