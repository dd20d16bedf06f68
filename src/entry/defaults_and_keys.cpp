// Default, Clear and the Enter-key moves.
#include "app/tform1.h"

namespace ssi {

void TForm1::Button1Click() {}
void TForm1::Button2Click() {}
void TForm1::Edit3KeyPress(char /*key*/) {}
void TForm1::Edit2KeyPress(char /*key*/) {}

} // namespace ssi
