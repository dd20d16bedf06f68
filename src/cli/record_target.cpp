// --record of the line's commands (program, records, label, line-view).
#include "command.h"

namespace ssi::cli {

std::optional<production::RecordTarget> recordTargetOf(Session &s, const QString &record) {
  QString error;
  auto target = production::parseRecordTarget(record, error);
  if (!target) {
    s.out.message(QStringLiteral("--record: ") + error);
    s.finish(Outcome::BadInput);
  }
  return target;
}

} // namespace ssi::cli
