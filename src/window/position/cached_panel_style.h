// The frame and background of a line edit drawn from a picture the style rendered once: the
// rounded, anti-aliased frame is the costliest part of painting a field that changes many times a
// second, and it looks the same at every paint.
#pragma once

#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>

namespace ssi {

class CachedPanelStyle final : public QProxyStyle {
public:
  // Draws as the application's style does; only the panel comes from the picture.
  CachedPanelStyle();

  void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override;

  // How many times the panel was rendered (a new size, state, palette or pixel ratio).
  [[nodiscard]] int renders() const { return renders_; }

private:
  struct Key {
    QSize size;
    State state;
    Qt::LayoutDirection direction = Qt::LeftToRight;
    qint64 palette = 0;
    QPalette::ColorGroup group = QPalette::Active;
    int lineWidth = 0;
    int midLineWidth = 0;
    qreal ratio = 1;
    bool operator==(const Key &) const = default;
  };

  mutable Key key_;
  mutable QPixmap panel_;
  mutable int renders_ = 0;
};

// Sets a CachedPanelStyle on the field, owned by the field.
void useCachedPanel(QWidget &field);

} // namespace ssi
