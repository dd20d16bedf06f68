// Which controls are visible and enabled for each device type and around an alignment.
#include "window/app/tform1.h"

#include "protocol/device_types.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSvgWidget>

namespace ssi {
namespace {

void setShown(std::initializer_list<QWidget *> widgets, bool shown) {
  for (QWidget *w : widgets) {
    w->setVisible(shown);
  }
}

// Clears and refills the list while the field keeps its text.
void rebuildTurnsList(QComboBox *turns, int largest) {
  // The typed text is saved first because clear() empties the edit field too.
  const QString text = turns->currentText();
  turns->clear();
  // Powers of two only, the largest included when it is one itself: a largest of 16 lists 1, 2, 4,
  // 8 and 16.
  for (int v = 1; v <= largest; v *= 2) {
    turns->addItem(QString::number(v));
  }
  // The first item added to an empty box becomes the current one and puts its text into the field.
  // Dropping the selection also wipes that text, so the saved text must go back last.
  turns->setCurrentIndex(-1);
  turns->setEditText(text);
}

} // namespace

// Sorts the type into single, multi or neither and sets the controls to match. A type that is
// neither hides the parameter fields and disables Read, but leaves Comm Settings usable.
void TForm1::InitForm(std::int32_t deviceType) {
  const bool single = deviceType == DeviceSingleturn;
  const bool multi = isMultiturn(deviceType);
  const bool known = single || multi;

  if (multi) {
    // The limits are dereferenced unchecked, so every type that isMultiturn accepts must have an
    // entry in deviceLimits.
    rebuildTurnsList(Edit2, deviceLimits(deviceType)->maxTurns);
  }
  Label16->setVisible(multi);
  LProgrammed->setVisible(known);
  if (single) {
    Button_Allign->setEnabled(false);
    Button_Allign->hide();
  } else if (multi) {
    // Only shown here: whether it is enabled stays as it was, and a multiturn does not get its
    // write controls from this method either.
    Button_Allign->show();
  } else {
    Button_Allign->setEnabled(false);
  }
  Button_Read->setEnabled(known);
  if (single) {
    EnableWrite();
  }
  Button_Settings->setEnabled(true);
  setShown({GroupBox2, Group1, Label10, Label15, Label12, Label13, Label14, Edit3, Edit5, Edit6,
            GrayCode, BinaryCode, Button3, Button4},
           known);
  setShown({Label9, Edit2, Edit7, Label18, Image1}, multi);
  Image2->setVisible(single);
  if (single) {
    Button3->setEnabled(true);
    Button4->setEnabled(true);
  }
  if (known) {
    Edit3->setEnabled(true);
  }
  if (multi) {
    Edit2->setEnabled(true);
    // Edit7 holds a result, the counts per turn worked out from Edit3 and Edit2, so it is shown
    // but not open to typing.
    Edit7->setEnabled(false);
  }
  if (!known) {
    Programmed->hide();
  }
}

void TForm1::showOutputMode(std::int32_t mode) {
  if (mode == 1) {
    GrayCode->setChecked(true);
  } else if (mode == 2) {
    BinaryCode->setChecked(true);
  }
}

void TForm1::showProgrammed(bool programmed) {
  if (programmed) {
    LProgrammed->setText(QStringLiteral("Device programmed"));
    LProgrammed->setBackground(QApplication::palette().color(QPalette::Button));
  } else {
    LProgrammed->setText(QStringLiteral("Device not programmed"));
    LProgrammed->setBackground(Qt::red);
  }
}

void TForm1::EnableWrite() {
  Button_Write->setEnabled(true);
  Edit2->setEnabled(true);
  // Lifts only the read-only state. After DisableAllButtons the field is also disabled, and it
  // takes EnableAllButtons or InitForm to undo that.
  Edit3->setReadOnly(false);
  Button1->setEnabled(true);
  Button2->setEnabled(true);
  Button3->setEnabled(true);
  Button4->setEnabled(true);
  BinaryCode->setEnabled(true);
  GrayCode->setEnabled(true);
}

void TForm1::DisableWrite() {
  Button_Write->setEnabled(false);
  Edit2->setEnabled(false);
  Edit3->setReadOnly(true);
  Button3->setEnabled(false);
  Button4->setEnabled(false);
  Button1->setEnabled(false);
  Button2->setEnabled(false);
  BinaryCode->setEnabled(false);
  GrayCode->setEnabled(false);
}

void TForm1::DisableAllButtons() {
  Button_Open->setEnabled(false);
  Button_Settings->setEnabled(false);
  Button_Read->setEnabled(false);
  // Also makes Edit3 read-only, which the loop below does not do.
  DisableWrite();
  Button_Allign->setEnabled(false);
  for (QWidget *w :
       {static_cast<QWidget *>(Button1), static_cast<QWidget *>(Button2),
        static_cast<QWidget *>(Button3), static_cast<QWidget *>(Button4),
        static_cast<QWidget *>(Edit3), static_cast<QWidget *>(Edit2), static_cast<QWidget *>(Edit7),
        static_cast<QWidget *>(Edit5), static_cast<QWidget *>(Edit6),
        static_cast<QWidget *>(GrayCode), static_cast<QWidget *>(BinaryCode)}) {
    w->setEnabled(false);
  }
}

// Not the full reverse of DisableAllButtons: Button_Write stays disabled and Edit3 read-only until
// EnableWrite runs, and Edit7 stays disabled. The port is not looked at here.
void TForm1::EnableAllButtons() {
  Button_Open->setEnabled(true);
  Button_Settings->setEnabled(true);
  Button_Read->setEnabled(true);
  // Without a ready encoder the button keeps the state it had, so after DisableAllButtons it stays
  // disabled.
  if (state.EncoderReady == 1) {
    Button_Allign->setEnabled(true);
  }
  for (QWidget *w : {static_cast<QWidget *>(Button1), static_cast<QWidget *>(Button2),
                     static_cast<QWidget *>(Button3), static_cast<QWidget *>(Button4),
                     static_cast<QWidget *>(Edit3), static_cast<QWidget *>(Edit2),
                     static_cast<QWidget *>(Edit5), static_cast<QWidget *>(Edit6),
                     static_cast<QWidget *>(GrayCode), static_cast<QWidget *>(BinaryCode)}) {
    w->setEnabled(true);
  }
}

} // namespace ssi
