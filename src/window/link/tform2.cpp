#include "window/link/tform2.h"

#include "protocol/builders.h"
#include "protocol/speed_table.h"
#include "window/app/placement.h"
#include "window/app/tform1.h"
#include "window/app/window_face.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace ssi {

TForm2::TForm2(TForm1 &form1, PortDirectory &ports, QWidget *parent)
    : QDialog(parent), form1_(form1) {
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("Comm Settings"));
  setModal(true);
  setFont(windowFont(11, false));
  resize(222, 155);
  move(815, 133);

  Label1 = label(this, "Label1", QStringLiteral("Port"), 8, 20);
  PortComboBox = place(new QComboBox(this), "PortComboBox", 63, 16, 145, 21);
  const QStringList names = ports.portNames();
  PortComboBox->addItems(names);
  PortComboBox->setCurrentIndex(static_cast<int>(names.indexOf(QStringLiteral("COM1"))));
  takeTypedPorts();

  Label2 = label(this, "Label2", QStringLiteral("Baud Rate"), 8, 51);
  BaudRateCB = place(new QComboBox(this), "BaudRateCB", 64, 48, 145, 21);
  BaudRateCB->setEditable(true);
  // Typing must never add entries to the speed list: only its eight rows have speed codes.
  BaudRateCB->setInsertPolicy(QComboBox::NoInsert);
  for (const auto &entry : kSpeedTable) {
    BaudRateCB->addItem(QString::fromLatin1(entry.text));
  }

  Button1 = button(this, "Button1", QStringLiteral("OK"), 16, 88, 75, 25);
  Button2 = button(this, "Button2", QStringLiteral("Cancel"), 118, 88, 75, 25);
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
  if (event->type() == QEvent::WindowActivate) {
    form1_.guard([this] { FormActivate(); });
  }
  return QDialog::event(event);
}

int TForm2::showModalDialog() { return exec(); }

void TForm2::takeTypedPorts() {
  // A device path or a network port (rfc2217://HOST:PORT, socket://HOST:PORT) may be typed in;
  // the list itself stays the system's ports.
  PortComboBox->setEditable(true);
  PortComboBox->setInsertPolicy(QComboBox::NoInsert);
  PortComboBox->lineEdit()->setPlaceholderText(QStringLiteral("/dev/ttyUSB0, rfc2217://host:port"));
  // The field keeps its size: a long name is shown whole in the list and in the tooltip.
  auto showWhole = [this](const QString &text) { PortComboBox->setToolTip(text); };
  connect(PortComboBox, &QComboBox::editTextChanged, this, showWhole);
  showWhole(PortComboBox->currentText());
  int widest = 0;
  const QFontMetrics metrics(PortComboBox->view()->font());
  for (int i = 0; i < PortComboBox->count(); ++i) {
    widest = std::max(widest, metrics.horizontalAdvance(PortComboBox->itemText(i)));
  }
  PortComboBox->view()->setTextElideMode(Qt::ElideNone);
  PortComboBox->view()->setMinimumWidth(widest + 2 * metrics.averageCharWidth() + 24);
}

int TForm2::selectedPortIndex() const {
  // A typed name that is not in the list has no index.
  const int current = PortComboBox->currentIndex();
  if (current >= 0 && PortComboBox->itemText(current) == PortComboBox->currentText()) {
    return current;
  }
  return PortComboBox->findText(PortComboBox->currentText(), Qt::MatchExactly);
}

int TForm2::selectedSpeedEntry() const {
  return BaudRateCB->findText(BaudRateCB->currentText(), Qt::MatchExactly);
}

void TForm2::FormShow() {
  SerialPort &port = form1_.ComPort;
  PortComboBox->setEnabled(!port.isOpen());
  // A port that is not listed leaves the previous choice in place.
  const int listed = PortComboBox->findText(port.portName(), Qt::MatchExactly);
  if (listed >= 0) {
    PortComboBox->setCurrentIndex(listed);
  }
  BaudRateCB->setCurrentIndex(speedEntryOfSetting(port.speed()));
}

void TForm2::FormActivate() {
  const bool open = form1_.ComPort.isOpen();
  Label2->setEnabled(open);
  BaudRateCB->setEnabled(open);
}

void TForm2::Button1Click() {
  SerialPort &port = form1_.ComPort;
  SessionState &state = form1_.state;
  // Without a speed entry there is no speed code to send and no setting to apply: the speed
  // stays as it is.
  const int entry = selectedSpeedEntry();
  const SpeedEntry *speed = entry >= 0 ? &kSpeedTable[static_cast<std::size_t>(entry)] : nullptr;
  if (port.isOpen() && speed != nullptr && speed->setting != port.speed() && !port.canSetSpeed()) {
    // The encoder would switch and the line could not follow: nothing is sent, the dialog stays.
    form1_.dialogs().messageBox(
        QStringLiteral("The port %1 carries raw bytes and cannot be told a line speed, so the "
                       "speed stays at %2 bps. Connect through rfc2217://HOST:PORT to change it.")
            .arg(port.portName())
            .arg(settingLineRate(port.speed())),
        QStringLiteral("Comm Settings"));
    BaudRateCB->setCurrentIndex(speedEntryOfSetting(port.speed()));
    return;
  }
  state.SelectedPortIndex = selectedPortIndex();
  if (speed != nullptr) {
    state.BaudRateIndex = speed->setting;
  }
  if (port.isOpen()) {
    if (speed != nullptr) {
      // The port keeps its speed until the encoder acknowledges; a refused write ends the
      // handler here and leaves the dialog open.
      form1_.writeFrame(buildSetByte(ParamBaudRate, speed->code));
      form1_.ChangeBaudTimer->setEnabled(true);
    }
  } else {
    port.setPortName(PortComboBox->currentText().trimmed());
    if (speed != nullptr) {
      port.setSpeed(state.BaudRateIndex);
      form1_.ShowMinCyclePeriod();
    }
  }
  accept();
}

void TForm2::Button2Click() { reject(); }

} // namespace ssi
