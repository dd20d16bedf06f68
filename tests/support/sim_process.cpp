/*
 * Runs the simulator as a child process: its first output line gives the device path, signals make
 * it drop the line or swap the encoder, and its stderr gathers in log_.
 */
#include "sim_process.h"

#include <csignal>

namespace ssi::test {

SimProcess::SimProcess(const QStringList &options) {
  process_.start(QStringLiteral(SSI_SIM_PATH), options);
  if (!process_.waitForStarted(5000)) {
    return;
  }
  // The first line on stdout is the device path.
  while (!process_.canReadLine() && process_.waitForReadyRead(5000)) {
  }
  // Empty when no output came before the wait gave up, and then started() is false.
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

void SimProcess::pullCable() {
  // Once the child has ended its process id reads 0, and kill with 0 would signal the test's whole
  // process group.
  if (process_.state() != QProcess::NotRunning) {
    ::kill(static_cast<pid_t>(process_.processId()), SIGUSR2);
    process_.waitForFinished(3000);
  }
}

void SimProcess::swapEncoder() {
  if (process_.state() != QProcess::NotRunning) {
    ::kill(static_cast<pid_t>(process_.processId()), SIGUSR1);
  }
}

QString SimProcess::log() {
  log_ += QString::fromUtf8(process_.readAllStandardError());
  return log_;
}

} // namespace ssi::test
