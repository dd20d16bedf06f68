// What a mistyped command or option was most likely meant to be.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace ssi::cli {

// The known word `typed` was most likely meant to be: the only one it begins, else the one at
// most two edits away (a letter left out, added, changed or two swapped). nullopt when none is
// close or two are equally close.
[[nodiscard]] std::optional<QString> nearestWord(const QString &typed, const QStringList &known);

// The command of the table closest to `typed`.
[[nodiscard]] std::optional<QString> nearestCommand(const QString &typed);

} // namespace ssi::cli
