// Reading the position once or cyclically, with its watchdog.
#include "app/tform1.h"

namespace ssi {

void TForm1::Button3Click() {}
void TForm1::Button4Click() {}
void TForm1::Timer1Timer() {}
void TForm1::CyclicTimeoutTimer() {}
void TForm1::Edit6Exit() {}
void TForm1::Edit6KeyPress(char /*key*/) {}
void TForm1::RecvPosition(const std::uint8_t * /*frame*/) {}

} // namespace ssi
