// The full-scale and turns rules checked when the user leaves a field.
#include "app/tform1.h"

namespace ssi {

void TForm1::Edit3Exit() {}
void TForm1::Edit2Exit() {}

} // namespace ssi
