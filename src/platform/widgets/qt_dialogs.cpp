/*
 * Builds each box on the stack and runs it with exec(), whose nested event loop lets timers and
 * other events run meanwhile.
 */
#include "qt_dialogs.h"

#include <QApplication>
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

} // namespace ssi
