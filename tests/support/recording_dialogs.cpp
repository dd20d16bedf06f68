/*
 * Stands in for the user and the port list: both kinds of box go through show(), which records
 * before running the test's hook, while askText() runs no hook.
 */
#include "recording_dialogs.h"

#include "platform/errors.h"

namespace ssi::test {

void RecordingDialogs::messageBox(const QString &text, const QString &caption) {
  show({text, caption, false});
}

void RecordingDialogs::errorBox(const QString &text) { show({text, QString(), true}); }

std::optional<QString> RecordingDialogs::askText(const QString &label, const QString &caption) {
  asked.push_back({label, caption, false});
  return typed;
}

void RecordingDialogs::show(ShownBox box) {
  shown.push_back(box);
  if (whileOpen) {
    auto hook = whileOpen; // the hook may show boxes itself
    // The hook gets this call's own copy, which stays valid when a nested box makes `shown`
    // reallocate.
    hook(box);
  }
}

QStringList RecordingDialogs::texts() const {
  QStringList all;
  for (const auto &b : shown) {
    all << b.text;
  }
  return all;
}

QStringList FakePortDirectory::portNames() {
  if (failListing) {
    throw PortError("Unable to list the serial ports");
  }
  QStringList sorted = names;
  // Plain character order, so "COM10" comes before "COM2"; `names` keeps the test's order.
  sorted.sort(Qt::CaseSensitive);
  return sorted;
}

} // namespace ssi::test
