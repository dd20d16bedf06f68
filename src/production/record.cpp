#include "production/record.h"

#include "procedures/result.h"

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

} // namespace ssi::production
