// The Position Plot's chart view. Everything of the chart but its lines (the card, the grid, the
// axes with their ticks and labels, the titles, the legend) is drawn once into a picture, which
// each paint puts on the screen before it draws the lines over it. The picture is drawn again
// when what it shows may have changed: an axis's range, ticks, labels or pens, the plot area, the
// view's size or its device pixel ratio.
#pragma once

#include <QChartView>
#include <QPen>
#include <QPixmap>
#include <QRectF>

#include <optional>
#include <vector>

namespace ssi {

class PlotView final : public QChartView {
public:
  PlotView(QChart *chart, QWidget *parent);

  // Off: every item is drawn at every paint, as a plain chart view does (for comparison).
  void setLayered(bool on);
  // How often the picture has been drawn.
  [[nodiscard]] int layerRenders() const { return layerRenders_; }

protected:
  void paintEvent(QPaintEvent *event) override;
  void drawItems(QPainter *painter, int numItems, QGraphicsItem *items[],
                 const QStyleOptionGraphicsItem options[]) override;

private:
  struct AxisKey {
    double min = 0, max = 0, tickInterval = 0;
    int tickCount = 0;
    QString labelFormat;
    QPen linePen, gridPen;
    bool operator==(const AxisKey &) const = default;
  };
  struct LayerKey {
    QSize size;
    qreal dpr = 1;
    QRectF plotArea;
    std::vector<AxisKey> axes;
    bool operator==(const LayerKey &) const = default;
  };

  [[nodiscard]] LayerKey currentKey() const;
  [[nodiscard]] static bool isLine(const QGraphicsItem &item);
  void renderLayer();
  static void paintItem(QPainter &painter, const QTransform &view, QGraphicsItem &item,
                        const QStyleOptionGraphicsItem &option, QWidget *widget);

  bool layered_ = true;
  bool renderingLayer_ = false;
  QPixmap layer_;
  std::optional<LayerKey> layerKey_;
  int layerRenders_ = 0;
};

} // namespace ssi
