// Finding the cable's port, connecting and disconnecting.
#include "app/tform1.h"

namespace ssi {

// Not built yet: later work fills these in.
void TForm1::FormShow() {}
void TForm1::FormClose() {}
std::int32_t TForm1::ConnectToTester() { return CableLookup::LookupFailed; }
void TForm1::Button_OpenClick() {}
void TForm1::ComPortOpen() {}
void TForm1::ComPortClose() {}
void TForm1::ComPortLinkLost(const QString & /*reason*/) {}

} // namespace ssi
