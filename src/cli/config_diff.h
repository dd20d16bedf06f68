// How the commands show a value the encoder holds other than the one a file wants: by its
// parameter-file key and the values as a parameter file writes them.
#pragma once

#include "cli/outcome.h"
#include "cli/output.h"
#include "client/client.h"

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <vector>

namespace ssi::cli {

struct ShownDifference {
  QString key;    // "output_code"
  QString wanted; // the file's value
  QString held;   // the encoder's value; "nothing" when it gave none
  // The same for JSON: numbers as numbers, keys as strings, null for none or a value with no key.
  QJsonValue wantedJson;
  QJsonValue heldJson;
};

[[nodiscard]] ShownDifference showDifference(const client::Difference &d);

// One line a difference: "full_scale: encoder 4096, file 1024".
[[nodiscard]] QStringList diffLines(const std::vector<client::Difference> &differences);

// Prints the differences between the file at `path` and what the encoder holds (a line each, or
// one JSON object) and gives the outcome: Done when there are none, Differs otherwise.
[[nodiscard]] Outcome reportDiff(Output &out, const QString &path,
                                 const std::vector<client::Difference> &differences);

} // namespace ssi::cli
