#pragma once

#include "dialogs.h"

#include <exception>
#include <utility>

namespace ssi {

// Runs one event handler; an error that escapes it is shown in the standard error box and the
// program goes on with the next event. Nothing may cross into Qt's event loop.
template <typename F> void guarded(Dialogs &dialogs, F &&handler) noexcept {
  try {
    std::forward<F>(handler)();
  } catch (const std::exception &e) {
    try {
      dialogs.errorBox(QString::fromUtf8(e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      dialogs.errorBox(QStringLiteral("Unknown error"));
    } catch (...) {
    }
  }
}

} // namespace ssi
