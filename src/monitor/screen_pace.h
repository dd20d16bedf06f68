// How often a monitor window updates: once per frame of the screen it is on, never faster than
// 60 times a second nor slower than 30.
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
  return std::clamp(static_cast<int>(std::lround(1000.0 / rate)), 16, 33);
}

} // namespace ssi
