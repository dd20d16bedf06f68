// A field that shows only digits, set many times a second (the position readout), needs no text
// shaping: digits have no ligatures, marks or contextual forms. Without shaping, setting its text
// maps the characters to glyphs straight from the font instead of running the shaper every time.
#pragma once

class QWidget;

namespace ssi {

// Keeps the font `widget` inherits and leaves out shaping and kerning: a readout's digits stay in
// their columns (the window's face kerns "11").
void layOutWithoutShaping(QWidget &widget);

} // namespace ssi
