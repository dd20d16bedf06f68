// A module of the package's own, loaded on first use (the network ports, the certificates' PDF
// writer): found by its full path only, never by the dynamic loader's search or from the working
// folder, and never unloaded, since what it makes runs its code until the program ends.
#pragma once

#include <QFunctionPointer>
#include <QString>
#include <QStringList>

namespace ssi {

// `symbol` of the module `file` in the first of `folders` that has it; nullptr when none has,
// with each failed load's reason in `failures`.
QFunctionPointer moduleSymbol(const QStringList &folders, const QString &file, const char *symbol,
                              QStringList &failures);

} // namespace ssi
