#pragma once

#include <QString>

namespace ssi {

class Help {
public:
  virtual ~Help() = default;
  // Shows the contents of the help file; a missing file shows nothing.
  virtual void showContents(const QString &helpFile) = 0;
  // Closes the help window if it is shown: it does not outlive the main window.
  virtual void close() = 0;
};

} // namespace ssi
