// How often a monitor window updates: every second frame of the screen it is on (30 times a
// second on a 60 Hz screen), at least 20 times a second. Often enough for the eye, and each
// update of a window costs far more than the frames it takes in. The plot, whose every update
// lays its lines out and paints them again, takes every fourth frame (15 times a second, at
// least 10): its curve grows by a few pixels at each.
#pragma once

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ssi {

[[nodiscard]] inline int screenFramePeriodMs(const QWidget *widget, int frames = 2) {
  const QScreen *screen = widget != nullptr && widget->screen() != nullptr
                              ? widget->screen()
                              : QGuiApplication::primaryScreen();
  const double rate = screen != nullptr && screen->refreshRate() > 1 ? screen->refreshRate() : 60;
  return std::clamp(static_cast<int>(std::lround(frames * 1000.0 / rate)), 8 * frames, 25 * frames);
}

} // namespace ssi
