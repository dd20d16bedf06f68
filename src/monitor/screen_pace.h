// How often a monitor window updates: every second frame of the screen it is on (30 times a
// second on a 60 Hz screen), at least 20 times a second. Often enough for the eye, and each
// update of a window costs far more than the frames it takes in.
#pragma once

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ssi {

[[nodiscard]] inline int screenFramePeriodMs(const QWidget *widget) {
  const QScreen *screen = widget != nullptr && widget->screen() != nullptr
                              ? widget->screen()
                              : QGuiApplication::primaryScreen();
  const double rate = screen != nullptr && screen->refreshRate() > 1 ? screen->refreshRate() : 60;
  return std::clamp(static_cast<int>(std::lround(2000.0 / rate)), 16, 50);
}

} // namespace ssi
