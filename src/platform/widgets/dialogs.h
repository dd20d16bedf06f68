#pragma once

#include <QString>

#include <optional>

namespace ssi {

// Modal boxes. Each returns when the user has closed it.
class Dialogs {
public:
  virtual ~Dialogs() = default;
  // Text, caption, an OK button only, no icon.
  virtual void messageBox(const QString &text, const QString &caption) = 0;
  // The application's standard error box for an error that escaped a handler.
  virtual void errorBox(const QString &text) = 0;
  // One line of text typed (or scanned) in answer to `label`; nullopt when the user cancels.
  virtual std::optional<QString> askText(const QString &label, const QString &caption) = 0;
};

} // namespace ssi
