/*
 * The Qt implementation of Dialogs, whose boxes open over one settable parent widget.
 */
#pragma once

#include "dialogs.h"

#include <QPointer>
#include <QWidget>

namespace ssi {

class QtDialogs final : public Dialogs {
public:
  void setParent(QWidget *parent) { parent_ = parent; }
  void messageBox(const QString &text, const QString &caption) override;
  void errorBox(const QString &text) override;
  std::optional<QString> askText(const QString &label, const QString &caption) override;

private:
  // Turns null when the widget is destroyed; later boxes then open without a parent.
  QPointer<QWidget> parent_;
};

} // namespace ssi
