/*
 * Finds a port's latency timer in sysfs and words a warning when it is above 1 ms. The port name
 * is reduced to a tty name, which is looked up under class/tty first and under bus/usb-serial if
 * that gives no number. Nothing is kept between calls, so a changed timer shows at the next one.
 */
#include "latency_timer.h"

#include <QFile>
#include <QFileInfo>

namespace ssi {
namespace {

QString sysfsRoot() {
  const QString root = qEnvironmentVariable("SSI_SYSFS_ROOT");
  return root.isEmpty() ? QStringLiteral("/sys") : root;
}

// "ttyUSB0" from a device path, through links such as /dev/serial/by-id/...
QString ttyName(const QString &portName) {
  const QFileInfo info(portName);
  // A dangling link has an empty canonical path and so an empty name, which latencyTimerMs()
  // answers with nullopt.
  const QString target = info.isSymLink() ? info.canonicalFilePath() : portName;
  return QFileInfo(target).fileName();
}

std::optional<int> readNumber(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  bool ok = false;
  const int v = QString::fromLatin1(f.readAll()).trimmed().toInt(&ok);
  return ok ? std::optional<int>(v) : std::nullopt;
}

} // namespace

std::optional<int> latencyTimerMs(const QString &portName) {
  if (portName.isEmpty() || portName.contains(QLatin1String("://"))) {
    return std::nullopt;
  }
  const QString tty = ttyName(portName);
  if (tty.isEmpty()) {
    return std::nullopt;
  }
  // The tty's device is the USB serial device that holds the timer.
  const QString root = sysfsRoot();
  if (const auto ms = readNumber(root + "/class/tty/" + tty + "/device/latency_timer")) {
    return ms;
  }
  return readNumber(root + "/bus/usb-serial/devices/" + tty + "/latency_timer");
}

QString latencyWarning(const QString &portName) {
  const auto ms = latencyTimerMs(portName);
  // A timer that could not be read gives no warning, just as 1 ms gives none; 16 ms gives the text
  // with 16 and the tty's name filled in.
  if (!ms || *ms <= 1) {
    return {};
  }
  const QString tty = ttyName(portName);
  return QStringLiteral(
             "the cable's latency timer is %1 ms: readings run at about half the link's rate. "
             "To fix it, install the udev rule 70-ssi-programmer-cable.rules that comes with "
             "the package (/lib/udev/rules.d) and plug the cable in again, or run: "
             "echo 1 | sudo tee /sys/bus/usb-serial/devices/%2/latency_timer")
      .arg(*ms)
      .arg(tty);
}

} // namespace ssi
