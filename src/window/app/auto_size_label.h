#pragma once

#include <QLabel>

namespace ssi {

// A label that fits its text whenever the program changes it, as status labels must: a plain
// label placed at a fixed position keeps the size of its first text and cuts longer ones.
class AutoSizeLabel final : public QLabel {
  Q_OBJECT
public:
  using QLabel::QLabel;
  void setText(const QString &text) {
    QLabel::setText(text);
    adjustSize();
  }
  void setBackground(const QColor &colour) {
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, colour);
    setPalette(p);
  }
};

} // namespace ssi
