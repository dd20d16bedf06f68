#pragma once

#include "help.h"

#include <QPointer>
#include <QTextBrowser>

namespace ssi {

// Shows the help file in the program's own read-only window; never hands it to another program.
class QtHelp final : public Help {
public:
  QtHelp() = default;
  QtHelp(const QtHelp &) = delete;
  QtHelp &operator=(const QtHelp &) = delete;
  ~QtHelp() override;
  void showContents(const QString &helpFile) override;

private:
  QPointer<QTextBrowser> window_;
};

} // namespace ssi
