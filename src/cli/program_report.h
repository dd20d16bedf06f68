// What `ssi-cli program` prints: for people, a line per encoder once its result is on record, the
// waits said on standard error, and a summary; with --json, one JSON object a line for every
// station event and the summary.
#pragma once

#include "cli/output.h"
#include "production/production_run.h"

namespace ssi::cli {

class ProgramReport final : public production::RunReporter {
public:
  ProgramReport(Output &out, bool json) : out_(out), json_(json) {}

  void event(const production::RunEvent &event) override;
  void say(const QString &message) override;
  void summary(const production::RunSummary &summary) override;

  // The line an attempt gets once its record is kept.
  [[nodiscard]] static QString resultLine(const production::Record &record,
                                          const production::Kept &kept);

private:
  void line(const QJsonObject &object);

  Output &out_;
  bool json_;
};

} // namespace ssi::cli
