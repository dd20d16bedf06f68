// Readable failure messages for the window tests' values.
#pragma once

#include "support/recording_dialogs.h"

#include <QString>

#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace ssi::test {
inline void PrintTo(const ShownBox &b, std::ostream *os) {
  *os << (b.errorBox ? "errorBox(" : "messageBox(") << '"' << b.text.toStdString() << "\", \""
      << b.caption.toStdString() << "\")";
}
} // namespace ssi::test
