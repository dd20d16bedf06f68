// A sysfs tree in a temporary folder, named by SSI_SYSFS_ROOT while it lives.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace ssi::test {

class FakeSysfs {
public:
  FakeSysfs() { qputenv("SSI_SYSFS_ROOT", dir_.path().toUtf8()); }
  ~FakeSysfs() { qunsetenv("SSI_SYSFS_ROOT"); }
  FakeSysfs(const FakeSysfs &) = delete;
  FakeSysfs &operator=(const FakeSysfs &) = delete;

  // Writes `content` to root/relative, making its folders.
  void write(const QString &relative, const QByteArray &content) {
    const QString path = dir_.filePath(relative);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) {
      f.write(content);
    }
  }
  // A converter's tty whose device has the given latency timer.
  void converter(const QString &tty, const QByteArray &latencyMs) {
    write("class/tty/" + tty + "/device/latency_timer", latencyMs + '\n');
  }

private:
  QTemporaryDir dir_;
};

} // namespace ssi::test
