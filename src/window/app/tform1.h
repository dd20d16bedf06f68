// The main window. One class; its handlers are defined in the folder that owns their behaviour:
// link/ (connection, speed change), transactions/ (read and write chains), position/ (readout,
// alignment), entry/ (field rules, Default/Clear, Enter moves), responder/ (answering a peer).
#pragma once

#include "platform/link_observer.h"
#include "platform/port_directory.h"
#include "platform/serial_port.h"
#include "platform/timer.h"
#include "platform/widgets/dialogs.h"
#include "platform/widgets/file_dialogs.h"
#include "platform/widgets/help.h"
#include "platform/widgets/window_host.h"
#include "protocol/builders.h"
#include "protocol/receiver.h"
#include "protocol/wake_threshold.h"
#include "window/app/auto_size_label.h"
#include "window/app/hidden_list.h"
#include "window/app/session_state.h"
#include "window/position/readout_pace.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QSvgWidget>

#include <functional>
#include <memory>

namespace ssi {

class TForm2;
struct ParseResult;

// Everything the window needs of the outside world.
struct Platform {
  Dialogs &dialogs;
  SerialPort &port;
  PortDirectory &ports;
  Help &help;
  TimerFactory &timers;
  FileDialogs &files;
};

class TForm1 final : public QMainWindow, public WindowHost, private FrameHandler {
  Q_OBJECT
public:
  explicit TForm1(Platform platform, QWidget *parent = nullptr);
  ~TForm1() override;
  TForm1(const TForm1 &) = delete;
  TForm1 &operator=(const TForm1 &) = delete;

  // The Comm Settings dialog, created after this window.
  void setSettingsDialog(TForm2 *dialog) { Form2 = dialog; }

  SessionState state;

  // Controls (parent-owned).
  QLabel *Label7{};
  AutoSizeLabel *Baud{}, *LProgrammed{}, *LRotate{};
  QLineEdit *Edit8{};
  QPushButton *Button_Open{}, *Button_Settings{}, *Button_Read{}, *Button_Write{}, *Button_Allign{};
  QGroupBox *Group1{}, *GroupBox2{};
  QLabel *Label15{}, *Label10{}, *Label9{}, *Label18{}, *Label16{}, *Label12{}, *Label13{},
      *Label14{};
  QRadioButton *GrayCode{}, *BinaryCode{};
  QLineEdit *Edit3{}, *Edit7{}, *Edit5{}, *Edit6{}, *Edit4{};
  QComboBox *Edit2{};
  QPushButton *Button1{}, *Button2{}, *Button3{}, *Button4{};
  QSvgWidget *Image1{}, *Image2{};
  QAction *Help1{};
  HiddenList *ListBox1{}, *ComboDevice1{};
  QCheckBox *Programmed{};

  // Timers; AlignTimeout ends an alignment that never gets its answer.
  std::unique_ptr<Timer> ReadTimer, WriteTimer, Timer1, CyclicTimeout, AllignTimer, AlignTimeout,
      Timer2, ChangeBaudTimer;

  SerialPort &ComPort;
  TForm2 *Form2 = nullptr;

  // --- what tool windows get from the main window
  [[nodiscard]] QMainWindow &mainWindow() override { return *this; }
  void insertMenu(MenuPlace place, QMenu *menu) override;
  void insertItem(ItemPlace place, QAction *item) override;
  [[nodiscard]] FileDialogs &fileDialogs() override { return files_; }
  [[nodiscard]] Dialogs &dialogs() override { return dialogs_; }
  // Runs a handler at the event boundary.
  template <typename F> void guard(F &&handler);

  // --- monitor hook: the log and the plot see the link through this (nullptr: nobody looks)
  void setLinkObserver(LinkObserver *observer) { linkObserver_ = observer; }
  // --- File menu hook: a parameter file whose configuration File > Open put into the fields
  std::function<void(const ParseResult &file)> onParameterFileOpened;

  // --- app/: views and control states
  void InitForm(std::int32_t deviceType);
  void EnableWrite();
  void DisableWrite();
  void EnableAllButtons();
  void DisableAllButtons();
  // Selects the radio button of an output code (1 Gray, 2 binary); other codes change neither.
  void showOutputMode(std::int32_t mode);
  // "Device programmed" on the button face, or "Device not programmed" in red.
  void showProgrammed(bool programmed);

  // --- app/: frames written by the window (one write each) and device errors
  void GetParameter(std::int32_t id);
  void GetParameterResp(std::int32_t id, std::int32_t value);
  void SetParameterResp(std::int32_t id);
  void SetParameter(std::int32_t id, std::int32_t value);
  void writeFrame(const Frame &frame);
  void ShowDeviceError(std::int32_t code);

  // --- app/: the receiver
  void ComPortRxChar(std::int32_t count);

  // --- app/: help
  void Help1Click();

  // --- link/: port discovery and connection
  void FormShow();
  void FormClose();
  [[nodiscard]] std::int32_t ConnectToTester();
  void Button_OpenClick();
  void ComPortOpen();
  void ComPortClose();
  void ComPortLinkLost(const QString &reason);

  // --- link/: Comm Settings and speed change
  void Button_SettingsClick();
  void Timer2Timer();
  void ChangeBaudTimerTimer();
  void RecvBaudRateAck();
  void ShowMinCyclePeriod();
  // "Connected at " with the bit rate the port runs at for a speed setting, and " bps".
  void showConnectedSpeed(std::int32_t setting);
  // A device error answered the speed change: the change has failed already, so its time-out
  // must not report it a second time. Called by the set-response handling.
  void StopSpeedChangeOnDeviceError();

  // --- transactions/: read chain
  void Button_ReadClick();
  void RecvGetAttrResp(const std::uint8_t *frame);
  void ReadTimerTimer();
  void ProgrammedClick();

  // --- transactions/: write chain
  void Button_WriteClick();
  void RecvSetAttrResp(const std::uint8_t *frame);
  void WriteTimerTimer();

  // --- position/: readout
  void Button3Click();
  void Button4Click();
  void Timer1Timer();
  void CyclicTimeoutTimer();
  void Edit6Exit();
  void Edit6KeyPress(char key);
  void RecvPosition(const std::uint8_t *frame);

  // --- position/: alignment
  void Button_AllignClick();
  void AllignTimerTimer();
  void AlignTimeoutTimer();
  void RecvAlignResp(const std::uint8_t *frame);

  // --- entry/: field rules, Default/Clear, Enter moves
  void Edit3Exit();
  void Edit2Exit();
  void Button1Click();
  void Button2Click();
  void Edit3KeyPress(char key);
  void Edit2KeyPress(char key);

  // --- responder/: answering a peer as an encoder would
  void RecvGetAttr(const std::uint8_t *frame);
  void RecvSetAttr(const std::uint8_t *frame);

private:
  // --- app/: window events, the receive event and the receiver's dispatch by letter
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void onGetAttr(const std::uint8_t *frame) override { RecvGetAttr(frame); }
  void onGetAttrResp(const std::uint8_t *frame) override { RecvGetAttrResp(frame); }
  void onSetAttr(const std::uint8_t *frame) override { RecvSetAttr(frame); }
  void onSetAttrResp(const std::uint8_t *frame) override { RecvSetAttrResp(frame); }
  void onAlign(const std::uint8_t *frame) override;
  void onAlignResp(const std::uint8_t *frame) override { RecvAlignResp(frame); }
  void buildControls();
  void wireEvents();
  void portReadyRead();
  [[nodiscard]] bool isLeavingField(QWidget *field, QEvent *event) const;

  // --- link/
  void showDisconnected();
  void endExchanges();
  // While the port is closed nothing that writes to it is enabled, whatever restored the controls.
  void disableRequestsWhileClosed();

  // --- transactions/
  void awaitNext(std::int32_t &flag, std::int32_t id);
  void continueChain(std::int32_t &answered, std::int32_t &next, std::int32_t id);
  void showCountsPerTurn();
  void reportInvalidCountsPerTurn();

  // --- position/
  void endAlignment();
  // The buttons as they are whenever a reading has ended (Stop, or the watchdog).
  void restoreAfterReading();
  // Edit5 while the shaft turns: its text at every reading, its paint once a screen frame.
  std::unique_ptr<ReadoutPace> positionPace_;
  // The position's answer, which comes many times a second, wakes the window once it can be
  // whole; every other byte wakes it at once (a peer's request among them).
  WakeThreshold positionWake_;
  void updateWake();

  Dialogs &dialogs_;
  FileDialogs &files_;
  PortDirectory &ports_;
  Help &help_;
  bool shownOnce_ = false;
  bool latencyWarned_ = false; // the slow-converter box comes once a run
  bool rxBusy_ = false;
  bool rxPending_ = false;
  bool inFieldExit_ = false;
  LinkObserver *linkObserver_ = nullptr;
  QAction *fileMenuEnd_ = nullptr; // the File menu's items of guests go ahead of it
  void notifyReceived(RxStep step);
};

} // namespace ssi

#include "platform/widgets/event_guard.h"

template <typename F> void ssi::TForm1::guard(F &&handler) {
  guarded(dialogs_, std::forward<F>(handler));
}
