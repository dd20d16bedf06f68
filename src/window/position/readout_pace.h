// Paints a readout that may change faster than anyone can read it at most once an interval.
// Its text is set at every change, so whoever reads it always gets the latest value; only the
// repaint is held back, and a repaint due is made at once rather than posted to the event loop.
#pragma once

#include "platform/timer.h"

#include <QLineEdit>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ssi {

class ReadoutPace {
public:
  using Clock = std::function<std::int64_t()>; // monotonic, ms

  // frameMs: the least time between two paints. The timer paints a held-back text if no change
  // comes to do it; the clock is the steady clock unless given.
  ReadoutPace(QLineEdit &field, std::unique_ptr<Timer> timer, int frameMs, Clock clock = {});
  ReadoutPace(const ReadoutPace &) = delete;
  ReadoutPace &operator=(const ReadoutPace &) = delete;
  ~ReadoutPace();

  // Sets the text (nothing, if it is the same) and paints it now if the last paint is a frame or
  // more ago; otherwise at the next change a frame after that paint, or a frame from now at the
  // latest.
  void show(const QString &text);
  [[nodiscard]] bool holding() const { return holding_; }

private:
  void release(std::int64_t now);

  QLineEdit &field_;
  std::unique_ptr<Timer> timer_;
  int frameMs_;
  Clock clock_;
  std::optional<std::int64_t> lastPaintMs_;
  bool holding_ = false;
};

// The least time between two paints of a position readout. Digits that change more than ten
// times a second blur into one another on any screen, and each paint costs more than all the rest
// of a reading; the text itself is set at every reading.
constexpr int kReadableChangeMs = 100;

} // namespace ssi
