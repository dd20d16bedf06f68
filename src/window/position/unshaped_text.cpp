#include "window/position/unshaped_text.h"

#include <QFont>
#include <QWidget>

namespace ssi {

void layOutWithoutShaping(QWidget &widget) {
  // Only the strategy is set in this font, so family, size and weight still come from the parent.
  QFont strategy;
  strategy.setStyleStrategy(QFont::PreferNoShaping);
  widget.setFont(strategy);
}

} // namespace ssi
