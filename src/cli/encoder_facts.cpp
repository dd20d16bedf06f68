#include "encoder_facts.h"

#include "config/parameter_file.h"

#include <QJsonDocument>

namespace ssi::cli {

QString deviceText(std::int32_t deviceType) {
  const QString key = deviceTypeKey(deviceType);
  if (key.isEmpty()) {
    return QStringLiteral("unknown (%1)").arg(deviceType);
  }
  return QStringLiteral("%1 (%2)").arg(key, deviceTypeName(deviceType));
}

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

std::optional<Configuration> asConfiguration(const client::Configuration &read, QString &why) {
  if (deviceTypeKey(read.deviceType).isEmpty()) {
    why = QStringLiteral("the encoder reports device type %1, which is none of the three")
              .arg(read.deviceType);
    return std::nullopt;
  }
  const auto code = outputCodeFromWire(read.outputCode);
  if (!code) {
    why = QStringLiteral("the encoder reports output code %1, which is neither Gray nor binary")
              .arg(read.outputCode);
    return std::nullopt;
  }
  Configuration c;
  c.deviceType = read.deviceType;
  c.outputCode = *code;
  c.fullScale = read.fullScale;
  if (read.turns) {
    c.turns = *read.turns;
  }
  return c;
}

QJsonObject readingJson(const Configuration &configuration, const client::Configuration &read) {
  return QJsonDocument::fromJson(
             toParameterJson(configuration, read.programmed == 1, read.countsPerTurn))
      .object();
}

QStringList readingLines(const Configuration &configuration, const client::Configuration &read) {
  QStringList lines;
  lines << QStringLiteral("device: %1").arg(deviceText(configuration.deviceType));
  lines << QStringLiteral("output_code: %1").arg(outputCodeKey(configuration.outputCode));
  lines << QStringLiteral("full_scale: %1").arg(configuration.fullScale);
  if (configuration.turns) {
    lines << QStringLiteral("turns: %1").arg(*configuration.turns);
  }
  if (read.countsPerTurn) {
    lines << QStringLiteral("counts_per_turn: %1")
                 .arg(QString::fromStdString(client::countsPerTurnText(*read.countsPerTurn)));
  }
  lines << QStringLiteral("programmed: %1").arg(programmedText(read.programmed));
  return lines;
}

} // namespace ssi::cli
