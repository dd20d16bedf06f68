/*
 * Translates procedure outcomes and encoder readings into the words and fields that a production
 * record keeps. One table ties a result to its stored text and its outcome, and the lookups in
 * either direction search it, so a text written from it is read back as the same result. A reading
 * turns either into compact JSON, which names the values that never arrived, or into the record's
 * own configuration fields.
 */
#include "production/record.h"

#include "config/parameter_file.h"
#include "procedures/result.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace ssi::production {

namespace {

using procedures::Outcome;

// Each result with its stored text and the outcome it records.
struct Row {
  AttemptResult result;
  const char *text;
  // Empty for Verified, which no failing outcome stands for. An empty optional never equals an
  // Outcome, so attemptResult() passes that row over.
  std::optional<Outcome> outcome;
};
constexpr std::array<Row, 6> kRows{{
    {AttemptResult::Verified, "verified", std::nullopt},
    {AttemptResult::Refused, "refused", Outcome::DeviceError},
    {AttemptResult::VerifyFailed, "verify failed", Outcome::Differs},
    {AttemptResult::WrongType, "wrong type", Outcome::BadInput},
    {AttemptResult::NoAnswer, "no answer", Outcome::NoAnswer},
    {AttemptResult::LinkLost, "link lost", Outcome::LinkLost},
}};

} // namespace

QString loginName() {
  // The effective user's passwd entry comes first, so a changed USER does not alter the operator;
  // the variable serves only where no entry or name is found.
  if (const passwd *pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    return QString::fromLocal8Bit(pw->pw_name);
  }
  return qEnvironmentVariable("USER");
}

const char *resultText(AttemptResult result) {
  for (const Row &row : kRows) {
    if (row.result == result) {
      return row.text;
    }
  }
  return "unknown";
}

std::optional<AttemptResult> resultFromText(const QString &text) {
  for (const Row &row : kRows) {
    if (text == QLatin1String(row.text)) {
      return row.result;
    }
  }
  return std::nullopt;
}

std::optional<AttemptResult> attemptResult(Outcome outcome) {
  if (outcome == Outcome::Aborted) {
    return std::nullopt;
  }
  for (const Row &row : kRows) {
    if (row.outcome == outcome) {
      return row.result;
    }
  }
  // No backup, busy: not programmed, for a reason of the station's own.
  return AttemptResult::Refused;
}

QString readingRecordJson(const client::Reading &r, bool multiturn) {
  // A value counts as given only when the read ended beyond its step: a read that ended at Turns
  // gave no turns.
  const auto given = [&r](client::ReadStep step) { return r.ended > step; };
  QJsonObject o;
  QJsonArray notRead;
  const QString device = deviceTypeKey(r.configuration.deviceType);
  o.insert(QStringLiteral("device"),
           device.isEmpty() ? QJsonValue(r.configuration.deviceType) : QJsonValue(device));
  const auto code = outputCodeFromWire(r.outputCodeOnWire);
  if (given(client::ReadStep::OutputCode)) {
    o.insert(QStringLiteral("output_code"),
             code ? QJsonValue(outputCodeKey(*code)) : QJsonValue(r.outputCodeOnWire));
  } else {
    notRead.append(QStringLiteral("output_code"));
  }
  // On a singleturn encoder the step counts as done, so its absent turns are not listed in
  // not_read.
  const bool turns = given(client::ReadStep::Turns) || !multiturn;
  if (turns && r.configuration.turns) {
    o.insert(QStringLiteral("turns"), static_cast<qint64>(*r.configuration.turns));
  } else if (!turns) {
    notRead.append(QStringLiteral("turns"));
  }
  if (given(client::ReadStep::FullScale)) {
    o.insert(QStringLiteral("full_scale"), static_cast<qint64>(r.configuration.fullScale));
  } else {
    notRead.append(QStringLiteral("full_scale"));
  }
  if (given(client::ReadStep::Programmed)) {
    o.insert(QStringLiteral("programmed"), r.programmed != 0);
  } else {
    notRead.append(QStringLiteral("programmed"));
  }
  if (!notRead.isEmpty()) {
    o.insert(QStringLiteral("not_read"), notRead);
  }
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

void recordReadBack(Record &r, const client::Reading &readBack) {
  const Configuration &held = readBack.configuration;
  r.deviceType = deviceTypeKey(held.deviceType);
  const auto code = outputCodeFromWire(readBack.outputCodeOnWire);
  // A wire value without a known code is kept as its decimal number rather than lost.
  r.outputCode = code ? outputCodeKey(*code) : QString::number(readBack.outputCodeOnWire);
  r.fullScale = held.fullScale;
  // Cleared first, since the record may already hold turns and an encoder that reports none must
  // not inherit them.
  r.turns.reset();
  if (held.turns) {
    r.turns = static_cast<std::int32_t>(*held.turns);
  }
}

} // namespace ssi::production
