// Default, Clear and the Enter-key moves.
#include "app/tform1.h"

namespace ssi {

void TForm1::Button1Click() {
  // Program text runs none of the field rules; each row meets them under either output code.
  switch (ComboDevice1->itemIndex()) {
  case DeviceSingleturn:
    Edit3->setText(QStringLiteral("4096"));
    break;
  case DeviceMultiturn24:
    Edit3->setText(QStringLiteral("16777216"));
    Edit2->setEditText(QStringLiteral("4096"));
    Edit7->setText(QStringLiteral("4096"));
    break;
  case DeviceMultiturn26:
    Edit3->setText(QStringLiteral("67108864"));
    Edit2->setEditText(QStringLiteral("16384"));
    Edit7->setText(QStringLiteral("4096"));
    break;
  default:
    break;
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
