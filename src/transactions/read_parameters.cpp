// The chained read of the encoder's configuration.
#include "app/tform1.h"

namespace ssi {

void TForm1::Button_ReadClick() {}
void TForm1::RecvGetAttrResp(const std::uint8_t * /*frame*/) {}
void TForm1::ReadTimerTimer() {}
void TForm1::ProgrammedClick() {}

} // namespace ssi
