// Parameter files: a configuration as a small JSON object, shared by the window's File menu and
// the command line.
//
//   {"device": "multiturn24", "output_code": "gray", "full_scale": 16777216, "turns": 4096}
//
// "turns" is present for the multiturn types only. "programmed" (true/false) and
// "counts_per_turn" (a number) are accepted and written as extra facts about an encoder that was
// read; they play no part in the configuration. A file made for production may name what it is
// for: "part" (a text), "revision" (a whole number) and "released" (true/false); they play no part
// in the configuration either.
#pragma once

#include "config/field_rules.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace ssi {

// Keys of the "device" and "output_code" values.
[[nodiscard]] std::optional<std::int32_t> deviceTypeFromKey(const QString &key);
[[nodiscard]] QString deviceTypeKey(std::int32_t deviceType); // empty for no device type
[[nodiscard]] std::optional<OutputCode> outputCodeFromKey(const QString &key);
[[nodiscard]] QString outputCodeKey(OutputCode code);
// The device type's name as the window shows it ("Multiturn SSI 24-bit"); empty for none.
[[nodiscard]] QString deviceTypeName(std::int32_t deviceType);
// "multiturn24 (Multiturn SSI 24-bit)", or "unknown (N)": the type in a sentence.
[[nodiscard]] QString deviceTypeText(std::int32_t deviceType);

// The longest "part" a file may give, in characters.
inline constexpr qsizetype kMaxPartLength = 100;

struct ParseResult {
  // Set when the file is taken, whole; otherwise `error` says why, naming the key concerned.
  std::optional<Configuration> configuration;
  QString error;
  // When a field rule refused the file: the rule's refusal (its caption suits a box).
  std::optional<RuleRefusal> refusal;
  // The extras, when present in a file that was taken.
  std::optional<bool> programmed;
  std::optional<double> countsPerTurn;
  // What the file is for, when it says.
  std::optional<QString> part;
  std::optional<std::int32_t> revision;
  std::optional<bool> released;
  // Lower-case hex SHA-256 of the bytes taken, when readParameterFile took a file.
  QString sha256;

  [[nodiscard]] bool ok() const { return configuration.has_value(); }
};

[[nodiscard]] ParseResult parseParameterJson(const QByteArray &json);
// As parseParameterJson; a file that cannot be read is refused with a message naming it.
[[nodiscard]] ParseResult readParameterFile(const QString &path);

// The configuration's keys, plus the extras that are given. Indented, with a final newline.
[[nodiscard]] QByteArray toParameterJson(const Configuration &configuration,
                                         std::optional<bool> programmed = std::nullopt,
                                         std::optional<double> countsPerTurn = std::nullopt);
// Writes the file whole or not at all; nullopt on success, else a message naming the file.
[[nodiscard]] std::optional<QString> writeParameterFile(const QString &path,
                                                        const QByteArray &json);

} // namespace ssi
