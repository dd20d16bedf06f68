#pragma once

#include <QString>

namespace ssi {

class Help {
public:
  virtual ~Help() = default;
  // Shows the contents of the help file; a missing file shows nothing.
  virtual void showContents(const QString &helpFile) = 0;
};

} // namespace ssi
