#pragma once

#include "platform/port_directory.h"
#include "platform/widgets/dialogs.h"
#include "platform/widgets/help.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace ssi::test {

struct ShownBox {
  QString text;
  QString caption;
  bool errorBox = false;
  bool operator==(const ShownBox &) const = default;
};

// Records every box; whileOpen runs as if during the box's own event loop.
class RecordingDialogs final : public Dialogs {
public:
  void messageBox(const QString &text, const QString &caption) override;
  void errorBox(const QString &text) override;
  // Recorded in `asked` (as a box with the label for its text); answered with `typed`.
  std::optional<QString> askText(const QString &label, const QString &caption) override;

  std::vector<ShownBox> shown;
  std::vector<ShownBox> asked;
  std::optional<QString> typed; // nullopt: the user cancels
  std::function<void(const ShownBox &)> whileOpen;
  [[nodiscard]] QStringList texts() const;
  void clear() { shown.clear(); }

private:
  // Takes the box by value: a hook may grow or clear shown, and the reference it was given must
  // stay valid.
  void show(ShownBox box);
};

class FakePortDirectory final : public PortDirectory {
public:
  [[nodiscard]] QStringList portNames() override;
  [[nodiscard]] CableLookup findCable() override { return cable; }
  [[nodiscard]] QStringList cablePaths() override {
    // An empty list that has been set still counts as set; only an unset one falls back to the
    // base class.
    return cables ? *cables : PortDirectory::cablePaths();
  }
  [[nodiscard]] QList<PortDescription> describePorts() override {
    return described ? *described : PortDirectory::describePorts();
  }

  QStringList names = {QStringLiteral("COM1"), QStringLiteral("COM2")};
  CableLookup cable{CableLookup::NoFtdiDevice, {}};
  std::optional<QStringList> cables; // every programming cable; unset: the one found above
  std::optional<QList<PortDescription>> described; // unset: the names alone
  bool failListing = false;
};

class FakeHelp final : public Help {
public:
  void showContents(const QString &helpFile) override { shownFiles << helpFile; }
  void close() override { ++closeCount; }
  QStringList shownFiles;
  int closeCount = 0;
};

} // namespace ssi::test
