// The Comm Settings button and the negotiated change of link speed.
#include "app/tform1.h"

namespace ssi {

void TForm1::Button_SettingsClick() {}
void TForm1::Timer2Timer() {}
void TForm1::ChangeBaudTimerTimer() {}
void TForm1::RecvBaudRateAck() {}
void TForm1::ShowMinCyclePeriod() {}

} // namespace ssi
