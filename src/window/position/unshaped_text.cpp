#include "window/position/unshaped_text.h"

#include <QFont>
#include <QWidget>

namespace ssi {

void layOutWithoutShaping(QWidget &widget) {
  // Only the strategy and kerning are set in this font, so family, size and weight still come
  // from the parent. Without kerning each digit keeps its column as the value changes, and the
  // unshaped layout places the glyphs exactly where the shaper would.
  QFont strategy;
  strategy.setStyleStrategy(QFont::PreferNoShaping);
  strategy.setKerning(false);
  widget.setFont(strategy);
}

} // namespace ssi
