// Controls placed at fixed positions with their form names as object names, as both windows
// lay out their controls.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace ssi {

// A width of -1 sizes the control to its contents (labels).
template <typename W>
W *place(W *w, const char *name, int x, int y, int width = -1, int height = -1) {
  w->setObjectName(QLatin1String(name));
  if (width > 0) {
    w->setGeometry(x, y, width, height);
  } else {
    w->adjustSize();
    w->move(x, y);
  }
  return w;
}

inline QLabel *label(QWidget *parent, const char *name, const QString &text, int x, int y) {
  return place(new QLabel(text, parent), name, x, y);
}

inline QPushButton *button(QWidget *parent, const char *name, const QString &text, int x, int y,
                           int w, int h) {
  return place(new QPushButton(text, parent), name, x, y, w, h);
}

inline QLineEdit *edit(QWidget *parent, const char *name, const QString &text, int x, int y, int w,
                       int h) {
  return place(new QLineEdit(text, parent), name, x, y, w, h);
}

} // namespace ssi
