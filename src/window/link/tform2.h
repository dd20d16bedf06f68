// The Comm Settings dialog: the port while disconnected, the link speed while connected.
#pragma once

#include <QDialog>

class QComboBox;
class QLabel;
class QPushButton;

namespace ssi {

class PortDirectory;
class TForm1;

class TForm2 final : public QDialog {
  Q_OBJECT
public:
  // Lists the system's ports once; throws PortError when they cannot be listed.
  TForm2(TForm1 &form1, PortDirectory &ports, QWidget *parent = nullptr);

  QLabel *Label1{}, *Label2{};
  QComboBox *PortComboBox{}, *BaudRateCB{};
  QPushButton *Button1{}, *Button2{};

  void FormShow();
  void FormActivate();
  void Button1Click();
  void Button2Click();

  // Runs the dialog modally (exec) and returns its result. Tests keep the real exec and act on
  // the open dialog from a zero-delay timer, so the code path is the production one.
  int showModalDialog();

  // Entry of the speed list that the dialog's text names, or -1 when it names none (emptied,
  // or a typed text that is not one of the entries).
  [[nodiscard]] int selectedSpeedEntry() const;

protected:
  void showEvent(QShowEvent *event) override;
  bool event(QEvent *event) override;

private:
  void takeTypedPorts();
  [[nodiscard]] int selectedPortIndex() const;

  TForm1 &form1_;
};

} // namespace ssi
