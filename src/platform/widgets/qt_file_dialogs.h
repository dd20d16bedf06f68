/*
 * Implements the file choosers with Qt, over a parent window that the owner may set or change
 * between calls.
 */
#pragma once

#include "file_dialogs.h"

#include <QPointer>
#include <QWidget>

namespace ssi {

class QtFileDialogs final : public FileDialogs {
public:
  void setParent(QWidget *parent) { parent_ = parent; }
  QString openFileName(const QString &caption, const QString &filter) override;
  QString saveFileName(const QString &caption, const QString &filter,
                       const QString &defaultSuffix) override;

private:
  // Not owned; turns null if the parent is destroyed first.
  QPointer<QWidget> parent_;
};

} // namespace ssi
