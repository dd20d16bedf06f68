/*
 * Line-edit panels are copied from a kept pixmap; other elements, and paints a copy could not
 * match, go to the base style. One picture is held with the key it was rendered for, and a paint
 * with another key replaces both. Each field gets its own instance, so fields do not evict each
 * other's picture.
 */
#include "window/position/cached_panel_style.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>

#include <cmath>

namespace ssi {

// The proxy owns its base style, so it gets a fresh one by name, not the application's own object.
CachedPanelStyle::CachedPanelStyle()
    : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

void CachedPanelStyle::drawPrimitive(PrimitiveElement element, const QStyleOption *option,
                                     QPainter *painter, const QWidget *widget) const {
  const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
  // Only what a copy can reproduce exactly: an upright, unscaled painter on a whole pixel, and
  // whole device pixels to the pixel.
  const qreal ratio = painter->device()->devicePixelRatioF();
  const QTransform &t = painter->transform();
  if (element != PE_PanelLineEdit || frame == nullptr || option->rect.isEmpty() ||
      t.type() > QTransform::TxTranslate || t.dx() != std::floor(t.dx()) ||
      t.dy() != std::floor(t.dy()) || ratio != std::floor(ratio)) {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    return;
  }
  const Key key{option->rect.size(),
                option->state,
                option->direction,
                option->palette.cacheKey(),
                option->palette.currentColorGroup(),
                frame->lineWidth,
                frame->midLineWidth,
                ratio};
  if (panel_.isNull() || !(key == key_)) {
    QPixmap pixmap(option->rect.size() * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QStyleOptionFrame atOrigin = *frame;
    // Drawn at the origin, so position stays out of the key and a moved field reuses the picture.
    atOrigin.rect.moveTopLeft({0, 0});
    QPainter p(&pixmap);
    p.setRenderHints(painter->renderHints());
    QProxyStyle::drawPrimitive(element, &atOrigin, &p, widget);
    p.end();
    panel_ = pixmap;
    key_ = key;
    ++renders_;
  }
  painter->drawPixmap(option->rect.topLeft(), panel_);
}

void useCachedPanel(QWidget &field) {
  auto *style = new CachedPanelStyle;
  // setStyle takes no ownership; the parent deletes the style with the field.
  style->setParent(&field);
  field.setStyle(style);
}

} // namespace ssi
