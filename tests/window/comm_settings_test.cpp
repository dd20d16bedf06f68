// The Comm Settings dialog and the negotiated change of link speed.
//
// The dialog runs modally through the real "Comm Settings" button and exec(); each test acts on
// the open dialog from a zero-delay Qt timer that fires inside exec's event loop, so nothing is
// stubbed out of the production path.
#include "support/harness.h"
#include "support/printers.h"

#include "platform/errors.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace ssi;
using namespace ssi::test;

namespace {

const Bytes kSpeedRequest115200 = {'s', 4, 11, CR, LF};

// Opens the dialog with the Comm Settings button and runs `act` while it is up and active; the
// dialog is cancelled afterwards if `act` left it open, so a failing test cannot hang in exec.
void withDialog(Harness &h, const std::function<void(TForm2 &)> &act) {
  bool ran = false;
  QTimer::singleShot(0, h.form2.get(), [&] {
    TForm2 &d = *h.form2;
    // The widget-level activation (and with it FormActivate) follows the window system's.
    EXPECT_TRUE(QTest::qWaitFor([&d] { return d.isActiveWindow(); }, 2000));
    ran = true;
    act(d);
    if (d.isVisible()) {
      d.reject();
    }
  });
  h.form->Button_Settings->click();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(h.form2->isVisible());
}

void pressOk(Harness &h) {
  withDialog(h, [](TForm2 &d) { d.Button1->click(); });
}

// Connected as after Connect: the port is open at 9600 bit/s.
struct Connected : ::testing::Test {
  Harness h;
  TForm1 &f = *h.form;
  void SetUp() override {
    h.port.open();
    h.clearWrites();
  }
  // Requests a speed through the dialog's list and presses OK.
  void requestSpeed(const QString &entryText) {
    withDialog(h, [&](TForm2 &d) {
      d.BaudRateCB->setCurrentIndex(d.BaudRateCB->findText(entryText));
      d.Button1->click();
    });
  }
};

TEST(CommSettings, CaptionPlacementAndLists) {
  Harness h;
  TForm2 &d = *h.form2;
  EXPECT_EQ(d.windowTitle(), "Comm Settings");
  EXPECT_TRUE(d.isModal());
  EXPECT_EQ(d.pos(), QPoint(815, 133));
  EXPECT_EQ(d.PortComboBox->geometry(), QRect(63, 16, 145, 21));
  EXPECT_EQ(d.BaudRateCB->geometry(), QRect(64, 48, 145, 21));
  EXPECT_EQ(d.Button1->text(), "OK");
  EXPECT_EQ(d.Button2->text(), "Cancel");
  EXPECT_EQ(d.Label2->text(), "Baud Rate");
  QStringList speeds;
  for (int i = 0; i < d.BaudRateCB->count(); ++i) {
    speeds << d.BaudRateCB->itemText(i);
  }
  EXPECT_EQ(speeds,
            QStringList({"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}));
  EXPECT_EQ(d.PortComboBox->count(), 2);
  EXPECT_EQ(d.PortComboBox->currentText(), "COM1");
}

TEST(CommSettings, OpenedWhileDisconnectedChoosesThePortOnly) {
  Harness h;
  h.port.setPortName(QStringLiteral("COM2"));
  withDialog(h, [](TForm2 &d) {
    EXPECT_TRUE(d.PortComboBox->isEnabled());
    EXPECT_EQ(d.PortComboBox->currentText(), "COM2");
    EXPECT_FALSE(d.BaudRateCB->isEnabled());
    EXPECT_FALSE(d.Label2->isEnabled());
    EXPECT_EQ(d.BaudRateCB->currentText(), "9600");
  });
}

TEST_F(Connected, OpenedWhileConnectedChoosesTheSpeedOnly) {
  h.port.setSpeed(br38400);
  // As a disconnected opening leaves them.
  h.form2->Label2->setEnabled(false);
  h.form2->BaudRateCB->setEnabled(false);
  withDialog(h, [](TForm2 &d) {
    EXPECT_FALSE(d.PortComboBox->isEnabled());
    EXPECT_EQ(d.PortComboBox->currentText(), "COM1");
    EXPECT_TRUE(d.BaudRateCB->isEnabled());
    EXPECT_TRUE(d.Label2->isEnabled());
    EXPECT_EQ(d.BaudRateCB->currentText(), "38400");
  });
}

TEST(CommSettings, UnlistedPortKeepsThePreviousChoiceAndOddSpeedSelectsNothing) {
  Harness h;
  h.form2->PortComboBox->setCurrentIndex(1);
  h.port.setPortName(QStringLiteral("/dev/ttyUSB7"));
  h.port.setSpeed(br256000);
  withDialog(h, [](TForm2 &d) {
    EXPECT_EQ(d.PortComboBox->currentText(), "COM2");
    EXPECT_EQ(d.BaudRateCB->currentIndex(), -1);
    EXPECT_TRUE(d.BaudRateCB->currentText().isEmpty());
  });
}

TEST(CommSettings, OkWhileDisconnectedAppliesPortAndShownSpeed) {
  Harness h;
  TForm1 &f = *h.form;
  pressOk(h);
  EXPECT_EQ(h.port.portName(), "COM1");
  EXPECT_EQ(h.port.speed(), br9600);
  EXPECT_EQ(f.state.SelectedPortIndex, 0);
  EXPECT_EQ(f.state.MinCyclePeriodMs, 14);
  EXPECT_EQ(f.Edit6->text(), "14");
  EXPECT_TRUE(h.writes().empty());
  EXPECT_TRUE(h.dialogs.shown.empty());

  withDialog(h, [](TForm2 &d) {
    d.PortComboBox->setCurrentIndex(1);
    d.Button1->click();
  });
  EXPECT_EQ(h.port.portName(), "COM2");
  EXPECT_EQ(f.state.SelectedPortIndex, 1);
}

TEST(CommSettings, OkWhileDisconnectedWithNoPortSelectedEmptiesThePortName) {
  Harness h;
  h.form2->PortComboBox->setCurrentIndex(-1);
  h.port.setPortName(QStringLiteral("/dev/ttyUSB7"));
  pressOk(h);
  EXPECT_TRUE(h.port.portName().isEmpty());
  EXPECT_EQ(h.form->state.SelectedPortIndex, -1);
  EXPECT_TRUE(h.dialogs.shown.empty());
}

// Without a speed entry there is nothing to send or apply: only the port name is taken.
TEST(CommSettings, OkWithoutSpeedEntryWhileDisconnectedAppliesOnlyThePort) {
  Harness h;
  TForm1 &f = *h.form;
  h.port.setSpeed(br256000); // as a peer's request may leave it
  f.state.BaudRateIndex = br256000;
  withDialog(h, [](TForm2 &d) {
    d.PortComboBox->setCurrentIndex(1);
    d.Button1->click();
  });
  EXPECT_EQ(h.port.portName(), "COM2");
  EXPECT_EQ(h.port.speed(), br256000);
  EXPECT_EQ(f.state.BaudRateIndex, br256000);
  EXPECT_EQ(f.state.MinCyclePeriodMs, 15);
  EXPECT_EQ(f.Edit6->text(), "15");
}

TEST_F(Connected, OkWithoutSpeedEntrySendsNothing) {
  for (const char *typed : {"", "12345", "96000"}) {
    withDialog(h, [&](TForm2 &d) {
      d.BaudRateCB->setFocus();
      d.BaudRateCB->lineEdit()->selectAll();
      QTest::keyClick(d.BaudRateCB, Qt::Key_Delete);
      QTest::keyClicks(d.BaudRateCB, QString::fromLatin1(typed));
      QTest::keyClick(d.BaudRateCB, Qt::Key_Return);
      EXPECT_EQ(d.BaudRateCB->count(), 8) << "typing must not add entries";
      d.Button1->click();
    });
    EXPECT_TRUE(h.writes().empty()) << typed;
    EXPECT_EQ(f.state.BaudRateIndex, br9600);
    EXPECT_FALSE(f.ChangeBaudTimer->enabled());
    EXPECT_EQ(h.port.speed(), br9600);
  }
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST_F(Connected, TypedEntryTextCountsAsThatEntry) {
  withDialog(h, [&](TForm2 &d) {
    d.BaudRateCB->setFocus();
    d.BaudRateCB->lineEdit()->selectAll();
    QTest::keyClicks(d.BaudRateCB, QStringLiteral("115200"));
    d.Button1->click();
  });
  ASSERT_EQ(h.writes(), std::vector<Bytes>{kSpeedRequest115200});
}

// Cancel, Esc and the title-bar close leave everything as it was.
TEST(CommSettings, CancelEscAndCloseChangeNothing) {
  const std::vector<std::pair<const char *, std::function<void(TForm2 &)>>> ways = {
      {"Cancel", [](TForm2 &d) { d.Button2->click(); }},
      {"Esc", [](TForm2 &d) { QTest::keyClick(&d, Qt::Key_Escape); }},
      {"close", [](TForm2 &d) { d.close(); }},
  };
  for (const auto &[name, dismiss] : ways) {
    for (const bool connected : {false, true}) {
      Harness h;
      TForm1 &f = *h.form;
      if (connected) {
        h.port.open();
      }
      f.state.SelectedPortIndex = 7;
      withDialog(h, [&, &dismiss = dismiss](TForm2 &d) {
        d.PortComboBox->setCurrentIndex(1);
        d.BaudRateCB->setCurrentIndex(7);
        dismiss(d);
        EXPECT_FALSE(d.isVisible()) << name;
      });
      EXPECT_EQ(h.port.portName(), "COM1") << name;
      EXPECT_EQ(h.port.speed(), br9600) << name;
      EXPECT_EQ(f.state.SelectedPortIndex, 7) << name;
      EXPECT_EQ(f.state.BaudRateIndex, br9600) << name;
      EXPECT_EQ(f.Edit6->text(), "15") << name;
      EXPECT_TRUE(h.writes().empty()) << name;
      EXPECT_FALSE(f.ChangeBaudTimer->enabled()) << name;
    }
  }
}

struct SpeedRow {
  const char *entry;
  std::uint8_t code;
  std::int32_t setting;
  const char *connectedText;
  std::int32_t minPeriod;
};

// Every entry: the code sent, the speed switched to on the acknowledgement, the text and the
// shortest cycle period that follow.
TEST_F(Connected, EverySpeedEntryIsNegotiatedThenApplied) {
  const std::vector<SpeedRow> rows = {
      {"1200", 4, br1200, "Connected at 1200 bps", 108},
      {"2400", 5, br2400, "Connected at 2400 bps", 54},
      {"4800", 6, br4800, "Connected at 4800 bps", 27},
      {"9600", 7, br9600, "Connected at 9600 bps", 14},
      {"19200", 8, br19200, "Connected at 19200 bps", 10},
      {"38400", 9, br38400, "Connected at 38400 bps", 10},
      {"57600", 10, br57600, "Connected at 57600 bps", 10},
      {"115200", 11, br115200, "Connected at 115200 bps", 10},
  };
  for (const auto &row : rows) {
    const std::int32_t before = h.port.speed();
    h.clearWrites();
    requestSpeed(QString::fromLatin1(row.entry));
    EXPECT_EQ(h.writes(), std::vector<Bytes>({{'s', 4, row.code, CR, LF}})) << row.entry;
    EXPECT_EQ(f.state.BaudRateIndex, row.setting) << row.entry;
    EXPECT_EQ(h.port.speed(), before) << "switched before the acknowledgement: " << row.entry;
    EXPECT_TRUE(f.ChangeBaudTimer->enabled()) << row.entry;

    f.RecvBaudRateAck();
    EXPECT_EQ(h.port.speed(), row.setting) << row.entry;
    EXPECT_FALSE(f.ChangeBaudTimer->enabled()) << row.entry;
    EXPECT_EQ(f.state.MinCyclePeriodMs, row.minPeriod) << row.entry;
    EXPECT_EQ(f.Edit6->text(), QString::number(row.minPeriod)) << row.entry;
    EXPECT_EQ(f.Baud->text(), row.connectedText) << row.entry;
  }
  h.advance(2000);
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST_F(Connected, NoAcknowledgementWithinOneSecondFailsTheChange) {
  f.Baud->setText(QStringLiteral("Connected at 9600 bps"));
  requestSpeed(QStringLiteral("57600"));
  h.advance(999);
  EXPECT_TRUE(h.dialogs.shown.empty());
  h.advance(1);
  ASSERT_EQ(h.dialogs.shown,
            std::vector<ShownBox>({{"Timeout ", "Change of baud rate failed", false}}));
  EXPECT_FALSE(f.ChangeBaudTimer->enabled());
  EXPECT_EQ(h.port.speed(), br9600);
  EXPECT_EQ(f.Baud->text(), "Connected at 9600 bps");
  EXPECT_EQ(f.state.MinCyclePeriodMs, 15);
  EXPECT_EQ(f.state.BaudRateIndex, br57600);

  // Reopened, the dialog shows the speed the port really runs at.
  withDialog(h, [](TForm2 &d) { EXPECT_EQ(d.BaudRateCB->currentText(), "9600"); });

  // A late acknowledgement still switches.
  f.RecvBaudRateAck();
  EXPECT_EQ(h.port.speed(), br57600);
  EXPECT_EQ(f.Baud->text(), "Connected at 57600 bps");
  EXPECT_EQ(f.Edit6->text(), "10");
  EXPECT_EQ(h.dialogs.shown.size(), 1U);
}

TEST_F(Connected, SecondOkWhilePendingKeepsTheFirstDeadline) {
  requestSpeed(QStringLiteral("19200"));
  h.advance(600);
  requestSpeed(QStringLiteral("38400"));
  EXPECT_EQ(h.writes().size(), 2U);
  h.advance(399);
  EXPECT_TRUE(h.dialogs.shown.empty());
  h.advance(1);
  EXPECT_EQ(h.dialogs.texts(), QStringList({"Timeout "}));
  h.advance(2000);
  EXPECT_EQ(h.dialogs.shown.size(), 1U);
}

TEST_F(Connected, DeviceErrorStopsTheTimeOut) {
  requestSpeed(QStringLiteral("115200"));
  h.advance(300);
  f.StopSpeedChangeOnDeviceError();
  h.advance(2000);
  EXPECT_TRUE(h.dialogs.shown.empty());
  EXPECT_EQ(h.port.speed(), br9600);
  EXPECT_EQ(f.state.MinCyclePeriodMs, 15);
}

// A device error answering a speed change ends it: no "Timeout " follows.
TEST_F(Connected, AcknowledgementAndDeviceErrorArriveAsSetResponses) {
  requestSpeed(QStringLiteral("115200"));
  h.reply({'S', 4, 0, CR, LF});
  h.settle();
  EXPECT_EQ(h.port.speed(), br115200);
  EXPECT_EQ(f.Baud->text(), "Connected at 115200 bps");
  EXPECT_EQ(f.Edit6->text(), "10");

  requestSpeed(QStringLiteral("1200"));
  h.reply({'S', 4, 5, CR, LF});
  h.settle();
  h.advance(2000);
  EXPECT_EQ(h.dialogs.shown, std::vector<ShownBox>({{"Wrong Parameter Value", "Error", false}}));
  EXPECT_EQ(h.port.speed(), br115200);
  EXPECT_EQ(f.Edit6->text(), "10");
}

TEST_F(Connected, RefusedWriteIsReportedAndKeepsTheDialogOpen) {
  h.port.farEnd = [](const Bytes &) { throw PortError("Write error: device vanished"); };
  withDialog(h, [&](TForm2 &d) {
    d.BaudRateCB->setCurrentIndex(7);
    d.Button1->click();
    EXPECT_TRUE(d.isVisible());
  });
  EXPECT_EQ(h.dialogs.shown, std::vector<ShownBox>({{"Write error: device vanished", "", true}}));
  EXPECT_FALSE(f.ChangeBaudTimer->enabled());
  EXPECT_EQ(h.port.speed(), br9600);
}

// A port whose far end cannot be told a speed refuses a change with a box and sends nothing;
// choosing the speed it runs at already is no change and goes ahead.
TEST_F(Connected, PortWithoutSpeedControlRefusesAChangeWithABox) {
  h.port.speedFixed = true;
  withDialog(h, [&](TForm2 &d) {
    d.BaudRateCB->setCurrentIndex(d.BaudRateCB->findText(QStringLiteral("115200")));
    d.Button1->click();
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(d.BaudRateCB->currentText(), "9600");
  });
  ASSERT_EQ(h.dialogs.shown.size(), 1U);
  EXPECT_TRUE(h.dialogs.shown[0].text.contains("cannot be told a line speed"))
      << h.dialogs.shown[0].text.toStdString();
  EXPECT_EQ(h.dialogs.shown[0].caption, "Comm Settings");
  EXPECT_TRUE(h.writes().empty());
  EXPECT_FALSE(f.ChangeBaudTimer->enabled());
  EXPECT_EQ(f.state.BaudRateIndex, br9600);
  EXPECT_EQ(h.port.speed(), br9600);

  h.dialogs.clear();
  requestSpeed(QStringLiteral("9600"));
  EXPECT_TRUE(h.dialogs.shown.empty());
  EXPECT_EQ(h.writes().size(), 1U);
}

struct UnlistedSpeedRow {
  std::uint8_t code; // a peer's speed code whose rate the speed list does not offer
  std::int32_t setting;
  const char *text;
  std::int32_t minPeriod;
};

// A peer chose a speed the list does not offer; a later acknowledgement shows the rate the port
// runs at, and the shortest period follows it.
TEST_F(Connected, AcknowledgedSpeedOutsideTheListShowsTheRateThePortRunsAt) {
  const std::vector<UnlistedSpeedRow> rows = {
      {0, brCustom, "Connected at 9600 bps", 14},    {1, br110, "Connected at 110 bps", 1182},
      {2, br300, "Connected at 300 bps", 433},       {3, br600, "Connected at 600 bps", 217},
      {12, br256000, "Connected at 256000 bps", 10},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(+row.code);
    f.Edit6->setText(QStringLiteral("250"));
    h.reply({'s', 4, row.code, CR, LF});
    h.settle();
    EXPECT_EQ(f.Baud->text(), row.text);
    h.advance(500);
    EXPECT_EQ(h.port.speed(), row.setting);
    h.reply({'S', 4, 0, CR, LF});
    h.settle();
    EXPECT_EQ(h.port.speed(), row.setting);
    EXPECT_EQ(f.Baud->text(), row.text);
    EXPECT_EQ(f.state.MinCyclePeriodMs, row.minPeriod);
    EXPECT_EQ(f.Edit6->text(), QString::number(row.minPeriod));
    EXPECT_TRUE(h.dialogs.shown.empty());
  }
}

TEST(CommSettings, AcknowledgementWhileDisconnectedLeavesThePortAlone) {
  Harness h;
  TForm1 &f = *h.form;
  f.state.BaudRateIndex = br4800;
  f.RecvBaudRateAck();
  EXPECT_EQ(h.port.speed(), br9600);
  EXPECT_EQ(f.Edit6->text(), "27");
}

} // namespace

namespace {

// A port that is not in the list is typed in: a device path or a network port, taken whole.
TEST(CommSettings, APortTypedInIsTakenAndShownWhole) {
  const QString network = QStringLiteral("rfc2217://line-7-serial-server.example:40001");
  for (const QString &typed :
       {network, QStringLiteral("socket://10.0.0.2:4001"), QStringLiteral("/dev/serial/by-id/x")}) {
    Harness h;
    withDialog(h, [&](TForm2 &d) {
      ASSERT_TRUE(d.PortComboBox->isEditable());
      d.PortComboBox->setEditText(typed);
      EXPECT_EQ(d.PortComboBox->toolTip(), typed);
      d.Button1->click();
    });
    EXPECT_EQ(h.port.portName(), typed);
    EXPECT_EQ(h.form->state.SelectedPortIndex, -1) << typed.toStdString();
    EXPECT_EQ(h.form2->PortComboBox->count(), 2); // the list stays the system's ports
    EXPECT_EQ(h.form2->PortComboBox->geometry(), QRect(63, 16, 145, 21));
  }

  // Shown again, the typed port is still the choice; a listed one picked after it is taken.
  Harness h;
  withDialog(h, [&](TForm2 &d) {
    d.PortComboBox->setEditText(network);
    d.Button1->click();
  });
  withDialog(h, [&](TForm2 &d) {
    EXPECT_EQ(d.PortComboBox->currentText(), network);
    d.PortComboBox->setCurrentIndex(1);
    d.Button1->click();
  });
  EXPECT_EQ(h.port.portName(), "COM2");
  EXPECT_EQ(h.form->state.SelectedPortIndex, 1);
}

} // namespace
