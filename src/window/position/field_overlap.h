// A label whose rectangle reaches under a field that is repainted many times a second (the
// position readout) is painted again with the field each time. While the field is shown, the
// label is masked to its rectangle minus the field's, so only the field is repainted; nothing
// visible changes, since the field's panel covers that part of the label anyway.
#pragma once

class QWidget;

namespace ssi {

// Keeps `label` masked while `field` is shown, and follows the field's moves; both must be
// children of the same parent. The watcher is owned by the field.
void keepLabelFromUnderField(QWidget &label, QWidget &field);

} // namespace ssi
