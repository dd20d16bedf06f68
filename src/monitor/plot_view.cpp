#include "monitor/plot_view.h"

#include <QAbstractAxis>
#include <QChart>
#include <QGraphicsItem>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionGraphicsItem>
#include <QValueAxis>

namespace ssi {

PlotView::PlotView(QChart *chart, QWidget *parent) : QChartView(chart, parent) {
  // The view hands drawItems() the items to paint instead of painting them itself. One rectangle
  // around what changed is repainted: with the picture under the lines a larger area costs little,
  // and the view finds the items under a region of many rectangles by the shape of each.
  setOptimizationFlag(QGraphicsView::IndirectPainting, true);
  setViewportUpdateMode(QGraphicsView::BoundingRectViewportUpdate);
  // The chart moves its items at every change of the lines or the axes; a tree of their places
  // is built again after every such move, while a search of its few dozen items is quick.
  scene()->setItemIndexMethod(QGraphicsScene::NoIndex);
}

void PlotView::setLayered(bool on) {
  layered_ = on;
  setOptimizationFlag(QGraphicsView::IndirectPainting, on);
  setViewportUpdateMode(on ? QGraphicsView::BoundingRectViewportUpdate
                           : QGraphicsView::MinimalViewportUpdate);
  layerKey_.reset();
  layer_ = QPixmap();
  viewport()->update();
}

// The lines are Qt Charts' XY chart items; every other item of the chart changes only with the
// axes, the layout or the view.
bool PlotView::isLine(const QGraphicsItem &item) {
  const QGraphicsObject *object = item.toGraphicsObject();
  return object != nullptr && object->inherits("XYChart");
}

PlotView::LayerKey PlotView::currentKey() const {
  LayerKey key;
  key.size = viewport()->size();
  key.dpr = viewport()->devicePixelRatioF();
  key.plotArea = chart()->plotArea();
  for (const QAbstractAxis *axis : chart()->axes()) {
    AxisKey a;
    if (const auto *values = qobject_cast<const QValueAxis *>(axis)) {
      a.min = values->min();
      a.max = values->max();
      a.tickInterval = values->tickInterval();
      a.tickCount = values->tickCount();
      a.labelFormat = values->labelFormat();
    }
    a.linePen = axis->linePen();
    a.gridPen = axis->gridLinePen();
    key.axes.push_back(a);
  }
  return key;
}

void PlotView::renderLayer() {
  const qreal dpr = viewport()->devicePixelRatioF();
  QPixmap layer(viewport()->size() * dpr);
  layer.setDevicePixelRatio(dpr);
  layer.fill(viewport()->palette().color(viewport()->backgroundRole()));
  {
    QPainter painter(&layer);
    painter.setRenderHints(renderHints());
    renderingLayer_ = true;
    render(&painter, QRectF(QPointF(0, 0), QSizeF(viewport()->size())), viewport()->rect(),
           Qt::IgnoreAspectRatio);
    renderingLayer_ = false;
  }
  layer_ = std::move(layer);
  layerKey_ = currentKey();
  ++layerRenders_;
}

void PlotView::paintItem(QPainter &painter, const QTransform &view, QGraphicsItem &item,
                         const QStyleOptionGraphicsItem &option, QWidget *widget) {
  if (!item.isVisible() || (item.flags() & QGraphicsItem::ItemHasNoContents) != 0 ||
      item.effectiveOpacity() <= 0) {
    return;
  }
  painter.save();
  painter.setWorldTransform(item.deviceTransform(view));
  painter.setOpacity(item.effectiveOpacity());
  for (const QGraphicsItem *up = item.parentItem(); up != nullptr; up = up->parentItem()) {
    if ((up->flags() & QGraphicsItem::ItemClipsChildrenToShape) != 0) {
      painter.setClipPath(item.mapFromItem(up, up->shape()), Qt::IntersectClip);
    }
  }
  if ((item.flags() & QGraphicsItem::ItemClipsToShape) != 0) {
    painter.setClipPath(item.shape(), Qt::IntersectClip);
  }
  item.paint(&painter, &option, widget);
  painter.restore();
}

void PlotView::paintEvent(QPaintEvent *event) {
  // A range set since the last layout is laid out before the picture is taken of it, and before
  // the view lists the items to paint: the layout makes and deletes labels.
  if (QGraphicsLayout *layout = chart()->layout();
      layered_ && layout != nullptr && !layout->isActivated()) {
    layout->activate();
  }
  QChartView::paintEvent(event);
}

void PlotView::drawItems(QPainter *painter, int numItems, QGraphicsItem *items[],
                         const QStyleOptionGraphicsItem options[]) {
  if (!layered_) {
    QChartView::drawItems(painter, numItems, items, options);
    return;
  }
  const QTransform view = painter->worldTransform();
  if (renderingLayer_) {
    for (int i = 0; i < numItems; ++i) {
      if (!isLine(*items[i])) {
        paintItem(*painter, view, *items[i], options[i], viewport());
      }
    }
    return;
  }
  if (!layerKey_ || *layerKey_ != currentKey()) {
    renderLayer();
  }
  painter->save();
  painter->resetTransform();
  painter->drawPixmap(QPointF(0, 0), layer_);
  painter->restore();
  for (int i = 0; i < numItems; ++i) {
    if (isLine(*items[i])) {
      paintItem(*painter, view, *items[i], options[i], viewport());
    }
  }
}

} // namespace ssi
