/*
 * An event filter on the field recomputes the label's mask at construction and whenever the field
 * is shown, hidden, moved or resized, and clears it when the two do not overlap.
 */
#include "window/position/field_overlap.h"

#include <QEvent>
#include <QRegion>
#include <QWidget>

namespace ssi {
namespace {

class OverlapWatcher final : public QObject {
public:
  OverlapWatcher(QWidget &label, QWidget &field) : QObject(&field), label_(label), field_(field) {
    field.installEventFilter(this);
    update();
  }

  bool eventFilter(QObject * /*watched*/, QEvent *event) override {
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Move:
    case QEvent::Resize:
      update();
      break;
    default:
      break;
    }
    return false;
  }

private:
  void update() {
    // A hidden field covers nothing: the label is whole again.
    if (field_.isHidden()) {
      label_.clearMask();
      return;
    }
    // The field's geometry is in parent coordinates, the mask in the label's: with the label at x
    // 10, a field at x 50 starts at 40.
    const QRect covered = field_.geometry().translated(-label_.pos());
    if (!covered.intersects(label_.rect())) {
      label_.clearMask();
      return;
    }
    label_.setMask(QRegion(label_.rect()).subtracted(QRegion(covered)));
  }

  QWidget &label_;
  QWidget &field_;
};

} // namespace

void keepLabelFromUnderField(QWidget &label, QWidget &field) { new OverlapWatcher(label, field); }

} // namespace ssi
