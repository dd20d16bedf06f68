// Where a monitor window was and how big, kept between runs.
#pragma once

#include <QSettings>
#include <QWidget>

namespace ssi {

inline void saveWindowGeometry(const QWidget &window, const char *key) {
  QSettings().setValue(QLatin1String(key), window.saveGeometry());
}

inline void restoreWindowGeometry(QWidget &window, const char *key) {
  const QByteArray geometry = QSettings().value(QLatin1String(key)).toByteArray();
  if (!geometry.isEmpty()) {
    window.restoreGeometry(geometry);
  }
}

} // namespace ssi
