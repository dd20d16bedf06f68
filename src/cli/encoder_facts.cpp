/*
 * Describes a reading taken from an encoder and guards the way between encoder and parameter file.
 * A reading is rendered as JSON, by way of the parameter-file code, or as lines of text, and can
 * be tested for values that a file has no key for. A configuration on the encoder that breaks a
 * rule causes a warning only, while a file that is refused leaves the caller's configuration as it
 * was.
 */
#include "encoder_facts.h"

#include "config/parameter_file.h"

#include <QJsonDocument>

namespace ssi::cli {

QString programmedText(std::int32_t flag) {
  switch (flag) {
  case 1:
    return QStringLiteral("yes");
  case 0:
    return QStringLiteral("no");
  default:
    return QString::number(flag);
  }
}

std::optional<QString> whyNoFile(const client::Reading &read) {
  const std::int32_t type = read.configuration.deviceType;
  // The device type is tested first, so a reading with both values unknown is explained by its
  // type alone.
  if (deviceTypeKey(type).isEmpty()) {
    return QStringLiteral("the encoder reports device type %1, which is none of the three")
        .arg(type);
  }
  if (!outputCodeFromWire(read.outputCodeOnWire)) {
    return QStringLiteral("the encoder reports output code %1, which is neither Gray nor binary")
        .arg(read.outputCodeOnWire);
  }
  return std::nullopt;
}

bool warnIfRulesBroken(Output &out, const Configuration &configuration) {
  const auto refusal = checkConfiguration(configuration);
  if (!refusal) {
    return false;
  }
  out.message(QStringLiteral("warning: the encoder holds a configuration that breaks a rule: "
                             "%1 (%2); write a whole configuration to put it right")
                  .arg(refusal->text.trimmed(), refusal->caption));
  return true;
}

QJsonObject readingJson(const client::Reading &read) {
  const Configuration &c = read.configuration;
  // The text of toParameterJson is parsed back, so the keys come from the parameter-file code. A
  // flag other than 1 becomes false here, whereas readingLines shows a 7 as "7".
  return QJsonDocument::fromJson(toParameterJson(c, read.programmed == 1, c.countsPerTurn()))
      .object();
}

QStringList readingLines(const client::Reading &read) {
  const Configuration &c = read.configuration;
  QStringList lines;
  lines << QStringLiteral("device: %1").arg(deviceTypeText(c.deviceType));
  lines << QStringLiteral("output_code: %1").arg(outputCodeKey(c.outputCode));
  lines << QStringLiteral("full_scale: %1").arg(c.fullScale);
  if (c.turns) {
    lines << QStringLiteral("turns: %1").arg(*c.turns);
  }
  if (const auto counts = c.countsPerTurn()) {
    lines << QStringLiteral("counts_per_turn: %1")
                 .arg(QString::fromStdString(countsPerTurnText(*counts)));
  }
  lines << QStringLiteral("programmed: %1").arg(programmedText(read.programmed));
  return lines;
}

std::optional<QString> loadParameterFile(const QString &path, Configuration &into) {
  ParseResult file = readParameterFile(path);
  if (!file.ok()) {
    return file.error;
  }
  into = *file.configuration;
  return std::nullopt;
}

} // namespace ssi::cli
