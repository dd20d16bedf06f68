/*
 * Builds the modal dialog for choosing a port and a baud rate, with its controls at fixed pixel
 * positions. Show, activation and button events reach their handlers through form1_.guard, so the
 * main form has to outlive the dialog. OK and Cancel close it with the accepted or rejected
 * result.
 */
#include "link/tform2.h"

#include "app/tform1.h"

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QPushButton>

namespace ssi {

TForm2::TForm2(TForm1 &form1, PortDirectory &ports, QWidget *parent)
    : QDialog(parent), form1_(form1) {
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("Comm Settings"));
  setModal(true);
  QFont font(QStringLiteral("MS Sans Serif"));
  // Sized in pixels, not points, so that the text keeps its proportion to the fixed pixel geometry
  // below.
  font.setPixelSize(11);
  setFont(font);
  resize(222, 155);
  move(815, 133);

  Label1 = new QLabel(QStringLiteral("Port"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->move(8, 20);
  PortComboBox = new QComboBox(this);
  PortComboBox->setObjectName(QStringLiteral("PortComboBox"));
  PortComboBox->setGeometry(63, 16, 145, 21);
  const QStringList names = ports.portNames();
  PortComboBox->addItems(names);
  // Without a COM1 in the list indexOf gives -1, which leaves the box with nothing selected.
  PortComboBox->setCurrentIndex(static_cast<int>(names.indexOf(QStringLiteral("COM1"))));

  Label2 = new QLabel(QStringLiteral("Baud Rate"), this);
  Label2->setObjectName(QStringLiteral("Label2"));
  Label2->move(8, 51);
  BaudRateCB = new QComboBox(this);
  BaudRateCB->setObjectName(QStringLiteral("BaudRateCB"));
  BaudRateCB->setGeometry(64, 48, 145, 21);
  BaudRateCB->setEditable(true);
  for (const auto &entry : kSpeedTable) {
    BaudRateCB->addItem(QString::fromLatin1(entry.text));
  }

  Button1 = new QPushButton(QStringLiteral("OK"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(16, 88, 75, 25);
  Button2 = new QPushButton(QStringLiteral("Cancel"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(118, 88, 75, 25);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a field would
  // then click one of them.
  Button1->setAutoDefault(false);
  Button2->setAutoDefault(false);

  connect(Button1, &QPushButton::clicked, this,
          [this] { form1_.guard([this] { Button1Click(); }); });
  connect(Button2, &QPushButton::clicked, this,
          [this] { form1_.guard([this] { Button2Click(); }); });
}

void TForm2::showEvent(QShowEvent *event) {
  form1_.guard([this] { FormShow(); });
  QDialog::showEvent(event);
}

bool TForm2::event(QEvent *event) {
  // Arrives each time the window becomes active, not just when it opens. The event still goes on
  // to QDialog.
  if (event->type() == QEvent::WindowActivate) {
    form1_.guard([this] { FormActivate(); });
  }
  return QDialog::event(event);
}

void TForm2::FormShow() {}
void TForm2::FormActivate() {}
void TForm2::Button1Click() { accept(); }
void TForm2::Button2Click() { reject(); }

} // namespace ssi
