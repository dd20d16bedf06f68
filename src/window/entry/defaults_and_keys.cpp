// Default, Clear and the Enter-key moves.
#include "window/app/tform1.h"

#include "protocol/device_types.h"

namespace ssi {

void TForm1::Button1Click() {
  // Program text runs none of the field rules; each row meets them under either output code.
  // The defaults are each type's largest values, exactly 4096 counts a turn on the multiturns.
  const std::int32_t type = ComboDevice1->itemIndex();
  const auto limits = deviceLimits(type);
  if (!limits) {
    return;
  }
  Edit3->setText(QString::number(limits->maxFullScale));
  if (isMultiturn(type)) {
    Edit2->setEditText(QString::number(limits->maxTurns));
    Edit7->setText(QString::number(DeviceLimits::kMaxCountsPerTurn));
  }
}

void TForm1::Button2Click() {
  Edit3->clear();
  Edit2->setEditText({});
  Edit7->clear();
}

// Enter moves the focus on (which runs the exit rules of the field left); the key itself is
// neither altered nor swallowed.
void TForm1::Edit3KeyPress(char key) {
  if (key != '\r') {
    return;
  }
  switch (ComboDevice1->itemIndex()) {
  case DeviceSingleturn:
    if (Button_Write->isEnabled()) {
      Button_Write->setFocus();
    }
    break;
  case DeviceMultiturn24:
  case DeviceMultiturn26:
    if (Edit2->isEnabled()) {
      Edit2->setFocus();
    }
    break;
  default:
    break;
  }
}

void TForm1::Edit2KeyPress(char key) {
  if (key == '\r' && Button_Write->isEnabled()) {
    Button_Write->setFocus();
  }
}

} // namespace ssi
