// What the commands say about an encoder they read: names, parameter-file keys, and the checks
// that a reading can be kept as a parameter file.
#pragma once

#include "cli/output.h"
#include "client/client.h"
#include "config/field_rules.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace ssi::cli {

// "yes", "no", or the flag's number when it is neither.
[[nodiscard]] QString programmedText(std::int32_t flag);

// Why the reading cannot be kept as a parameter file (the encoder reported a device type or an
// output code that no file can hold); nullopt when it can.
[[nodiscard]] std::optional<QString> whyNoFile(const client::Reading &read);

// An encoder can hold what its rules refuse (a write that stopped half way): says so on standard
// error, naming the rule, and returns true; false when the configuration meets every rule.
bool warnIfRulesBroken(Output &out, const Configuration &configuration);

// Reads and checks a parameter file before anything is opened: its configuration, or the message
// that refuses it.
[[nodiscard]] std::optional<QString> loadParameterFile(const QString &path, Configuration &into);

// The parameter-file object of a reading, plus programmed and counts per turn.
[[nodiscard]] QJsonObject readingJson(const client::Reading &read);
// The same as lines "key: value" for people.
[[nodiscard]] QStringList readingLines(const client::Reading &read);

} // namespace ssi::cli
