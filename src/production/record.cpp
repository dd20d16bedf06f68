#include "production/record.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace ssi::production {

namespace {

constexpr std::array<std::pair<AttemptResult, const char *>, 6> kTexts{{
    {AttemptResult::Verified, "verified"},
    {AttemptResult::Refused, "refused"},
    {AttemptResult::VerifyFailed, "verify failed"},
    {AttemptResult::WrongType, "wrong type"},
    {AttemptResult::NoAnswer, "no answer"},
    {AttemptResult::LinkLost, "link lost"},
}};

} // namespace

QString loginName() {
  if (const passwd *pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    return QString::fromLocal8Bit(pw->pw_name);
  }
  return qEnvironmentVariable("USER");
}

const char *resultText(AttemptResult result) {
  for (const auto &[r, text] : kTexts) {
    if (r == result) {
      return text;
    }
  }
  return "unknown";
}

std::optional<AttemptResult> resultFromText(const QString &text) {
  for (const auto &[r, t] : kTexts) {
    if (text == QLatin1String(t)) {
      return r;
    }
  }
  return std::nullopt;
}

} // namespace ssi::production
