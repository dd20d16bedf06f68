// The chained write that programs the encoder.
#include "app/tform1.h"

namespace ssi {

void TForm1::Button_WriteClick() {}
void TForm1::RecvSetAttrResp(const std::uint8_t * /*frame*/) {}
void TForm1::WriteTimerTimer() {}

} // namespace ssi
