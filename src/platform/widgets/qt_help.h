#pragma once

#include "help.h"

#include <QPointer>
#include <QTextBrowser>

namespace ssi {

// Shows the help file in the program's own read-only window; never hands it to another program.
// A help file that is not where it is asked for is taken from the installed manual's folder.
class QtHelp final : public Help {
public:
  // The installed manual's folder: share/ssi-programmer beside the program's bin folder.
  QtHelp();
  explicit QtHelp(QString installedDir);
  QtHelp(const QtHelp &) = delete;
  QtHelp &operator=(const QtHelp &) = delete;
  ~QtHelp() override;
  void showContents(const QString &helpFile) override;
  void close() override;

private:
  void show(const QString &helpFile, const QString &text);

  QString installedDir_;
  QPointer<QTextBrowser> window_;
};

} // namespace ssi
