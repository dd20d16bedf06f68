/*
 * Turns the client's list of differences between a parameter file and the encoder into what the
 * user sees. Each difference goes through showDifference, which picks the file key and gives both
 * values twice, as text and as JSON. The printed lines and the JSON object are both built from
 * that one conversion, so they agree on keys and values. An empty list of lines is the whole test
 * for equality, and it decides the outcome.
 */
#include "config_diff.h"

#include "config/parameter_file.h"

#include <QJsonObject>

namespace ssi::cli {
namespace {

QString outputCodeText(std::int64_t wire) {
  // A number that is no known output code is shown as its digits, so the user still sees what is
  // held; the JSON twin below gives null instead.
  const auto code = outputCodeFromWire(static_cast<std::int32_t>(wire));
  return code ? outputCodeKey(*code) : QString::number(wire);
}

QString deviceTypeText(std::int64_t type) {
  const QString key = deviceTypeKey(static_cast<std::int32_t>(type));
  return key.isEmpty() ? QString::number(type) : key;
}

QJsonValue outputCodeJson(std::int64_t wire) {
  const auto code = outputCodeFromWire(static_cast<std::int32_t>(wire));
  return code ? QJsonValue(outputCodeKey(*code)) : QJsonValue();
}

QJsonValue deviceTypeJson(std::int64_t type) {
  const QString key = deviceTypeKey(static_cast<std::int32_t>(type));
  return key.isEmpty() ? QJsonValue() : QJsonValue(key);
}

} // namespace

ShownDifference showDifference(const client::Difference &d) {
  // A missing encoder value becomes 0 here, so the turns case has to look at d.encoder again to
  // tell "nothing" from a number.
  const std::int64_t held = d.encoder.value_or(0);
  switch (d.value) {
  case client::Value::DeviceType:
    return {QStringLiteral("device"), deviceTypeText(d.wanted), deviceTypeText(held),
            deviceTypeJson(d.wanted), deviceTypeJson(held)};
  case client::Value::OutputCode:
    return {QStringLiteral("output_code"), outputCodeText(d.wanted), outputCodeText(held),
            outputCodeJson(d.wanted), outputCodeJson(held)};
  case client::Value::Turns:
    return {QStringLiteral("turns"), QString::number(d.wanted),
            d.encoder ? QString::number(held) : QStringLiteral("nothing"), qint64{d.wanted},
            d.encoder ? QJsonValue(qint64{held}) : QJsonValue()};
  // Built after the switch, so that the function returns on every path without a default label,
  // which would silence the compiler's warning about a new enumerator.
  case client::Value::FullScale:
    break;
  }
  return {QStringLiteral("full_scale"), QString::number(d.wanted), QString::number(held),
          qint64{d.wanted}, qint64{held}};
}

QStringList diffLines(const std::vector<client::Difference> &differences) {
  QStringList lines;
  for (const client::Difference &d : differences) {
    const ShownDifference s = showDifference(d);
    lines << QStringLiteral("%1: encoder %2, file %3").arg(s.key, s.held, s.wanted);
  }
  return lines;
}

Outcome reportDiff(Output &out, const QString &path,
                   const std::vector<client::Difference> &differences) {
  QJsonObject differing;
  for (const client::Difference &d : differences) {
    const ShownDifference s = showDifference(d);
    differing.insert(s.key, QJsonObject{{QStringLiteral("encoder"), s.heldJson},
                                        {QStringLiteral("file"), s.wantedJson}});
  }
  const QStringList lines = diffLines(differences);
  for (const QString &line : lines) {
    out.result(line);
  }
  if (lines.isEmpty()) {
    out.result(QStringLiteral("the encoder holds %1").arg(path));
  }
  out.jsonResult(QJsonObject{{QStringLiteral("equal"), lines.isEmpty()},
                             {QStringLiteral("differences"), differing}});
  return lines.isEmpty() ? Outcome::Done : Outcome::Differs;
}

} // namespace ssi::cli
