/*
 * Builds each box on the stack over the current parent and runs it modally, so a call returns only
 * once the user has closed it.
 */
#include "qt_dialogs.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>

namespace ssi {

void QtDialogs::messageBox(const QString &text, const QString &caption) {
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent_.data());
  box.exec();
}

void QtDialogs::errorBox(const QString &text) {
  QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), text, QMessageBox::Ok,
                  parent_.data());
  box.exec();
}

std::optional<QString> QtDialogs::askText(const QString &label, const QString &caption) {
  bool ok = false;
  const QString text =
      QInputDialog::getText(parent_.data(), caption, label, QLineEdit::Normal, {}, &ok);
  // An empty text confirmed with OK is an answer; only ok tells it from a cancel.
  if (!ok) {
    return std::nullopt;
  }
  return text;
}

} // namespace ssi
