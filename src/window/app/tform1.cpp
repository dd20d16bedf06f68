#include "window/app/tform1.h"

#include "window/app/file_menu.h"
#include "window/app/placement.h"
#include "window/app/window_face.h"
#include "window/position/cached_panel_style.h"
#include "window/position/field_overlap.h"
#include "window/position/unshaped_text.h"

#include "protocol/device_types.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFocusEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSvgWidget>

// The artwork lives in a static library, so its resources are registered by hand.
static void initAssets() { Q_INIT_RESOURCE(assets); }

namespace ssi {
namespace {

const QStringList kStartTurns = {"1",   "2",   "4",    "8",    "16",   "32",   "64",    "128",
                                 "256", "512", "1024", "2048", "4096", "8192", "16384", "22222"};

} // namespace

TForm1::TForm1(Platform platform, QWidget *parent)
    : QMainWindow(parent), ComPort(platform.port), dialogs_(platform.dialogs),
      files_(platform.files), ports_(platform.ports), help_(platform.help) {
  initAssets();
  ReadTimer = platform.timers.createTimer();
  WriteTimer = platform.timers.createTimer();
  Timer1 = platform.timers.createTimer();
  CyclicTimeout = platform.timers.createTimer();
  AllignTimer = platform.timers.createTimer();
  Timer2 = platform.timers.createTimer();
  ChangeBaudTimer = platform.timers.createTimer();
  AlignTimeout = platform.timers.createTimer();
  buildControls();
  positionPace_ = std::make_unique<ReadoutPace>(*Edit5, platform.timers.createCoarseTimer(),
                                                kReadableChangeMs);
  fileMenuEnd_ = addFileMenu(*this, *menuBar(), Help1, platform.files);
  wireEvents();
}

TForm1::~TForm1() {
  // The controls die after this class's part of the window (in QWidget's destructor), and focus
  // moves while they go: nothing they emit or filter may reach the handlers any more.
  for (QObject *child : findChildren<QObject *>()) {
    child->blockSignals(true);
    child->removeEventFilter(this);
  }
  ComPort.onOpen = nullptr;
  ComPort.onClose = nullptr;
  ComPort.onRxChar = nullptr;
  ComPort.onLinkLost = nullptr;
}

void TForm1::buildControls() {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Ostrel SSI Lumeret Programmer"));
  const QFont font = windowFont(11, true);
  setFont(font);

  auto *mainMenu = menuBar();
  mainMenu->setObjectName(QStringLiteral("MainMenu1"));
  Help1 = mainMenu->addAction(QStringLiteral("Help"));
  Help1->setObjectName(QStringLiteral("Help1"));

  auto *client = new QWidget(this);
  client->setObjectName(QStringLiteral("ClientArea"));
  client->setFixedSize(568, 338);
  setCentralWidget(client);

  Label7 = label(client, "Label7", QStringLiteral("Device type:"), 16, 17);
  Edit8 = edit(client, "Edit8", {}, 95, 14, 121, 21);
  Edit8->setReadOnly(true);
  Baud = place(new AutoSizeLabel(QStringLiteral("Not connected"), client), "Baud", 264, 16);
  LProgrammed = place(new AutoSizeLabel(QStringLiteral("Device not programmed"), client),
                      "LProgrammed", 264, 48);
  LProgrammed->setBackground(Qt::red);
  LProgrammed->hide();
  LRotate = new AutoSizeLabel(QStringLiteral("Rotate Shaft"), client);
  QFont rotateFont = font;
  rotateFont.setPixelSize(13);
  LRotate->setFont(rotateFont);
  place(LRotate, "LRotate", 264, 72);
  LRotate->setBackground(Qt::yellow);
  LRotate->hide();

  Button_Open = button(client, "Button_Open", QStringLiteral("Connect"), 416, 8, 115, 25);
  Button_Settings =
      button(client, "Button_Settings", QStringLiteral("Comm Settings"), 416, 48, 115, 25);
  Button_Read = button(client, "Button_Read", QStringLiteral("Read Parameters"), 416, 88, 113, 25);
  Button_Read->setEnabled(false);
  Button_Write =
      button(client, "Button_Write", QStringLiteral("Write Parameters"), 416, 128, 113, 25);
  Button_Write->setEnabled(false);
  Button_Allign =
      button(client, "Button_Allign", QStringLiteral("Align Encoder"), 416, 168, 113, 25);
  Button_Allign->setEnabled(false);
  Button_Allign->hide();

  Group1 = place(new QGroupBox(client), "Group1", 16, 40, 217, 56);
  Group1->hide();
  Label15 = label(Group1, "Label15", QStringLiteral("Output Mode"), 13, 17);
  GrayCode =
      place(new QRadioButton(QStringLiteral("Gray Code"), Group1), "GrayCode", 110, 16, 101, 15);
  GrayCode->setChecked(true);
  BinaryCode = place(new QRadioButton(QStringLiteral("Binary Code"), Group1), "BinaryCode", 110, 35,
                     101, 15);

  GroupBox2 = place(new QGroupBox(client), "GroupBox2", 16, 98, 352, 119);
  GroupBox2->hide();
  Label10 = label(GroupBox2, "Label10", QStringLiteral("Full Scale Counts"), 11, 21);
  Edit3 = edit(GroupBox2, "Edit3", QStringLiteral("16777216"), 112, 17, 121, 21);
  Edit3->setEnabled(false);
  Label9 = label(GroupBox2, "Label9", QStringLiteral("Num of Turns"), 12, 46);
  Edit2 = place(new QComboBox(GroupBox2), "Edit2", 112, 42, 121, 21);
  Edit2->setEditable(true);
  Edit2->setCompleter(nullptr);
  Edit2->setInsertPolicy(QComboBox::NoInsert);
  Edit2->setFocusPolicy(Qt::StrongFocus); // the wheel neither takes the focus nor picks
  Edit2->addItems(kStartTurns);
  Edit2->setCurrentIndex(-1);
  Edit2->setEditText({});
  Label18 = label(GroupBox2, "Label18", QStringLiteral("Counts/Turn"), 13, 70);
  Edit7 = edit(GroupBox2, "Edit7", QStringLiteral("4096"), 111, 66, 121, 21);
  Edit7->setEnabled(false);
  Label16 = label(GroupBox2, "Label16",
                  QStringLiteral("*Full Scale Count / Number of Turns <=4096"), 45, 92);
  Button1 = button(GroupBox2, "Button1", QStringLiteral("Default"), 256, 24, 75, 25);
  Button2 = button(GroupBox2, "Button2", QStringLiteral("Clear"), 256, 56, 75, 25);
  // Tab follows the parameter group: full scale, counts per turn, Default, Clear, turns.
  setTabOrder(Edit3, Edit7);
  setTabOrder(Edit7, Button1);
  setTabOrder(Button1, Button2);
  setTabOrder(Button2, Edit2);

  Label12 = label(client, "Label12", QStringLiteral("Current position"), 29, 230);
  Label12->hide();
  Edit5 = edit(client, "Edit5", {}, 127, 226, 121, 21);
  Edit5->setReadOnly(true);
  Edit5->hide();
  // Repainted at every shown reading: its rounded frame from a picture, not stroked each time,
  // its digits not shaped at every reading, and without the label whose text reaches under it.
  useCachedPanel(*Edit5);
  layOutWithoutShaping(*Edit5);
  keepLabelFromUnderField(*Label12, *Edit5);
  Button3 = button(client, "Button3", QStringLiteral("Refresh"), 271, 224, 75, 25);
  Button3->setEnabled(false);
  Button3->hide();
  Label13 = label(client, "Label13", QStringLiteral("Cyclic"), 29, 260);
  Label13->hide();
  Edit6 = edit(client, "Edit6", QStringLiteral("15"), 130, 256, 41, 21);
  Edit6->hide();
  Label14 = label(client, "Label14", QStringLiteral("ms"), 182, 260);
  Label14->hide();
  Button4 = button(client, "Button4", QStringLiteral("Start"), 271, 254, 75, 25);
  Button4->setEnabled(false);
  Button4->hide();

  Image1 = place(new QSvgWidget(QStringLiteral(":/multiturn.svg"), client), "Image1", 416, 208, 113,
                 113);
  Image1->hide();
  Image2 = place(new QSvgWidget(QStringLiteral(":/singleturn.svg"), client), "Image2", 416, 208,
                 113, 105);
  Image2->hide();

  ListBox1 = new HiddenList(client);
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->addItems({"1", "2", "4", "8", "16", "32", "64", "128"});
  ComboDevice1 = new HiddenList(client);
  ComboDevice1->setObjectName(QStringLiteral("ComboDevice1"));
  QStringList devices{QString()}; // index 0: no device type; then each type at its number
  for (const auto &d : kDeviceTypes) {
    devices << QString::fromLatin1(d.name.data(), static_cast<qsizetype>(d.name.size()));
  }
  ComboDevice1->addItems(devices);
  // Hidden until the device type's view shows them.
  for (QWidget *w : {static_cast<QWidget *>(Label15), static_cast<QWidget *>(GrayCode),
                     static_cast<QWidget *>(BinaryCode), static_cast<QWidget *>(Label10),
                     static_cast<QWidget *>(Edit3), static_cast<QWidget *>(Label9)}) {
    w->hide();
  }

  Programmed = new QCheckBox(QStringLiteral("Programmed"), client);
  Programmed->setObjectName(QStringLiteral("Programmed"));
  Programmed->hide();
  Edit4 = new QLineEdit(client);
  Edit4->setObjectName(QStringLiteral("Edit4"));
  Edit4->hide();

  setFixedSize(568, 338 + mainMenu->sizeHint().height());
  move(231, 177);
}

void TForm1::wireEvents() {
  const auto onClick = [this](QPushButton *b, void (TForm1::*handler)()) {
    connect(b, &QPushButton::clicked, this,
            [this, handler] { guard([&] { (this->*handler)(); }); });
  };
  onClick(Button_Open, &TForm1::Button_OpenClick);
  onClick(Button_Settings, &TForm1::Button_SettingsClick);
  onClick(Button_Read, &TForm1::Button_ReadClick);
  onClick(Button_Write, &TForm1::Button_WriteClick);
  onClick(Button_Allign, &TForm1::Button_AllignClick);
  onClick(Button1, &TForm1::Button1Click);
  onClick(Button2, &TForm1::Button2Click);
  onClick(Button3, &TForm1::Button3Click);
  onClick(Button4, &TForm1::Button4Click);
  connect(Help1, &QAction::triggered, this, [this] { guard([this] { Help1Click(); }); });
  // Programmatic changes count too: the read chain checks the box to set the flag.
  connect(Programmed, &QCheckBox::toggled, this, [this] { guard([this] { ProgrammedClick(); }); });
  connect(Edit2, &QComboBox::activated, this, [this] { guard([this] { Edit2Exit(); }); });

  const auto onTimer = [this](Timer &t, int interval, void (TForm1::*handler)()) {
    t.setInterval(interval);
    t.setHandler([this, handler] { guard([&] { (this->*handler)(); }); });
  };
  onTimer(*ReadTimer, 1000, &TForm1::ReadTimerTimer);
  onTimer(*WriteTimer, 1000, &TForm1::WriteTimerTimer);
  onTimer(*Timer1, 1000, &TForm1::Timer1Timer);
  onTimer(*CyclicTimeout, 1000, &TForm1::CyclicTimeoutTimer);
  onTimer(*AllignTimer, 500, &TForm1::AllignTimerTimer);
  onTimer(*Timer2, 500, &TForm1::Timer2Timer);
  onTimer(*ChangeBaudTimer, 1000, &TForm1::ChangeBaudTimerTimer);
  onTimer(*AlignTimeout, 60000, &TForm1::AlignTimeoutTimer);

  ComPort.onOpen = [this] {
    if (linkObserver_ != nullptr) {
      linkObserver_->linkOpened();
    }
    ComPortOpen();
  };
  ComPort.onClose = [this] {
    if (linkObserver_ != nullptr) {
      linkObserver_->linkClosed();
    }
    ComPortClose();
  };
  ComPort.onRxChar = [this] { portReadyRead(); };
  ComPort.onLinkLost = [this](const QString &reason) {
    if (linkObserver_ != nullptr) {
      linkObserver_->linkClosed();
    }
    guard([&] { ComPortLinkLost(reason); });
  };

  for (QWidget *field : {static_cast<QWidget *>(Edit3), static_cast<QWidget *>(Edit2),
                         static_cast<QWidget *>(Edit6)}) {
    field->installEventFilter(this);
  }
}

bool TForm1::isLeavingField(QWidget *field, QEvent *event) const {
  const auto reason = static_cast<QFocusEvent *>(event)->reason();
  if (inFieldExit_ || reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) {
    return false; // a box or another window took the focus: the user has not left the field
  }
  if (!field->isEnabled() || !field->isVisible()) {
    // The program disabled or hid the field (a lost link, an answer, a view), which pushed the
    // focus on: no rule box may open from inside that receive or timer handler.
    return false;
  }
  QWidget *next = QApplication::focusWidget();
  return next != nullptr && next != field && !field->isAncestorOf(next) && next->window() == this;
}

bool TForm1::eventFilter(QObject *watched, QEvent *event) {
  auto *field = qobject_cast<QWidget *>(watched);
  if (field == Edit2 && event->type() == QEvent::Wheel && !Edit2->hasFocus()) {
    return true; // a wheel rolled over the list in passing picks nothing
  }
  bool enterKey = false;
  if (event->type() == QEvent::FocusOut && isLeavingField(field, event)) {
    inFieldExit_ = true;
    guard([&] {
      if (field == Edit3) {
        Edit3Exit();
      } else if (field == Edit2) {
        Edit2Exit();
      } else {
        Edit6Exit();
      }
    });
    inFieldExit_ = false;
  } else if (event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent *>(event)->key();
    enterKey = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (enterKey) {
      guard([&] {
        if (field == Edit3) {
          Edit3KeyPress('\r');
        } else if (field == Edit2) {
          Edit2KeyPress('\r');
        } else {
          Edit6KeyPress('\r');
        }
      });
    }
  }
  if (field == Edit2 && (event->type() == QEvent::FocusOut || enterKey)) {
    // The combo box reports a typed text that matches a list item as "activated" when it loses
    // the focus (to anything, a box included) or gets Enter. That is not a pick from the list,
    // so the field handles these events with its signals held back.
    const QSignalBlocker notAPick(Edit2);
    static_cast<QObject *>(Edit2)->event(event);
    return true;
  }
  return QMainWindow::eventFilter(watched, event); // the key itself goes on to the field
}

void TForm1::showEvent(QShowEvent *event) {
  if (!shownOnce_) {
    shownOnce_ = true;
    guard([this] { FormShow(); });
  }
  QMainWindow::showEvent(event);
}

void TForm1::closeEvent(QCloseEvent *event) {
  guard([this] { FormClose(); });
  // The program ends with this window: no other window of it may stay open and keep it running.
  help_.close();
  event->accept();
}

void TForm1::portReadyRead() {
  if (rxBusy_) {
    rxPending_ = true; // handled when the running receive event returns
    return;
  }
  rxBusy_ = true;
  do {
    rxPending_ = false;
    const std::int32_t count = ComPort.bytesAvailable();
    if (count > 0) {
      guard([&] { ComPortRxChar(count); });
    }
  } while (rxPending_ || ComPort.bytesAvailable() > 0);
  rxBusy_ = false;
  updateWake();
}

void TForm1::updateWake() {
  // In the pause between two cyclic readings the count stays for the next answer, which is asked
  // for within the period: changing it twice a reading would cost two system calls. Bytes that
  // come in the pause are read with that answer, in order.
  if (!positionWake_.awaiting() && Timer1->enabled()) {
    return;
  }
  ComPort.setReadThreshold(positionWake_.count(state.RxBuffer, state.RxCount));
}

void TForm1::insertMenu(MenuPlace place, QMenu *menu) {
  switch (place) {
  case MenuPlace::AfterFile:
    // File stands just before Help: this lands after File and after earlier guests.
    menuBar()->insertMenu(Help1, menu);
    return;
  }
}

void TForm1::insertItem(ItemPlace place, QAction *item) {
  switch (place) {
  case ItemPlace::FileSave:
    // The separator belongs to the File menu.
    static_cast<QMenu *>(fileMenuEnd_->parent())->insertAction(fileMenuEnd_, item);
    return;
  }
}

void TForm1::Help1Click() { help_.showContents(QStringLiteral("./HELP.hlp")); }

} // namespace ssi
