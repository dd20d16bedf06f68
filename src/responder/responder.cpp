// Answering a peer's requests as an encoder would.
#include "app/tform1.h"

namespace ssi {

void TForm1::RecvGetAttr(const std::uint8_t * /*frame*/) {}
void TForm1::RecvSetAttr(const std::uint8_t * /*frame*/) {}

} // namespace ssi
