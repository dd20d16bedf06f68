// What an ssi-cli run gave (exit code, standard output, standard error), for the command-line tests
// that run it as a process and those that run it in the test process.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>

namespace ssi::test {

struct CliRun {
  int code = -1;
  QString out;
  QString err;
};

// The whole run, for a failed assertion's message.
inline std::string show(const CliRun &r) {
  return QStringLiteral("exit %1\nstdout:\n%2stderr:\n%3")
      .arg(r.code)
      .arg(r.out, r.err)
      .toStdString();
}

// Waits for a started process (killed after 30 s) and collects what it gave.
inline CliRun finished(QProcess &p) {
  CliRun r;
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    r.err = QStringLiteral("ssi-cli did not finish");
    return r;
  }
  r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.out = QString::fromUtf8(p.readAllStandardOutput());
  r.err = QString::fromUtf8(p.readAllStandardError());
  return r;
}

inline CliRun runProgram(const QString &program, const QStringList &args) {
  QProcess p;
  p.start(program, args);
  return finished(p);
}

} // namespace ssi::test
