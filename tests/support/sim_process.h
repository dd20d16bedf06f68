// ssi-encoder-sim started as a child process on a pseudo-terminal, for integration tests.
#pragma once

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace ssi::test {

class SimProcess {
public:
  // Starts the simulator with these options and a control socket, and waits for its device path.
  explicit SimProcess(const QStringList &options = {});
  ~SimProcess();
  SimProcess(const SimProcess &) = delete;
  SimProcess &operator=(const SimProcess &) = delete;

  [[nodiscard]] bool started() const { return !device_.isEmpty(); }
  [[nodiscard]] QString device() const { return device_; }
  // Closes the pseudo-terminal at once, like a pulled cable, and waits for the simulator to end.
  void pullCable();
  // Swaps the encoder for a fresh one now (with the gap of --swap-gap-ms); done on return.
  void swapEncoder();
  // Sends one line on the control socket and returns the simulator's answer ("ok", "error: ..."),
  // empty when none came.
  QString control(const QString &command);
  // Everything the simulator logged on stderr so far (with -v: every frame in hex).
  [[nodiscard]] QString log();

private:
  QTemporaryDir dir_;
  QString controlPath_;
  QProcess process_;
  QString device_;
  QString log_;
};

} // namespace ssi::test
