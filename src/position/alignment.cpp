// Aligning an unprogrammed multiturn encoder.
#include "app/tform1.h"

namespace ssi {

void TForm1::Button_AllignClick() {}
void TForm1::AllignTimerTimer() {}
void TForm1::RecvAlignResp(const std::uint8_t * /*frame*/) {}

} // namespace ssi
