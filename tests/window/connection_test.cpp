// Finding the cable at start, connecting, disconnecting and closing the window.
#include "support/fake_sysfs.h"
#include "support/harness.h"
#include "support/printers.h"

#include "protocol/builders.h"

#include <gtest/gtest.h>

using namespace ssi;
using namespace ssi::test;

namespace {

// Runs the real window against the harness's fake ports, fake dialogs and recorded writes. The
// Discovery tests set up the fakes first and then show the window, because the search for the
// cable runs on the first show. The Connect tests click the one button that both connects and
// disconnects, then compare the port, the captions, the bytes written and the request chain kept
// in the form's state. The CloseWindow tests check what closing does with the port open and with
// it closed.
Bytes bytes(const Frame &f) { return {f.begin(), f.end()}; }

// Reads the items in row order, so comparing with a QStringList checks the sorting as well as the
// content.
QStringList listed(const HiddenList *list) {
  QStringList all;
  for (int i = 0; i < list->count(); ++i) {
    all << list->item(i)->text();
  }
  return all;
}

// One outcome of the search. The three inputs go into the fakes before the first show; code is
// what ConnectToTester() must return, and opens is how often the port may have been opened by
// then.
struct DiscoveryCase {
  const char *what;
  CableLookup cable;
  bool failOpen = false;
  // Unlike failOpen, the open call counts but the port does not end up open: the last case expects
  // one open and code -5, while the busy port expects none and -4.
  bool openLeavesClosed = false;
  std::int32_t code;
  const char *portName;
  int opens;
};

TEST(Discovery, CableCodesAndTheFallbackPort) {
  const std::vector<DiscoveryCase> cases = {
      {"cable present and free", {CableLookup::Found, "COM7"}, false, false, 0, "COM7", 1},
      {"no converter", {CableLookup::NoFtdiDevice, {}}, false, false, -1, "COM1", 0},
      {"cable not among them", {CableLookup::CableAbsent, {}}, false, false, -3, "COM1", 0},
      {"look-up failed", {CableLookup::LookupFailed, {}}, false, false, -16, "COM1", 0},
      {"cable port busy", {CableLookup::Found, "COM7"}, true, false, -4, "COM1", 0},
      {"cable port not open", {CableLookup::Found, "COM7"}, false, true, -5, "COM1", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The window must stay hidden until the fakes are filled, since the first show starts
    // discovery.
    Harness h({.show = false});
    h.ports.names = {"COM2", "COM1"};
    h.ports.cable = c.cable;
    h.port.failOpen = c.failOpen;
    h.port.openLeavesClosed = c.openLeavesClosed;
    // COM9 is neither the cable's port nor in the list, so finding COM7 or COM1 afterwards proves
    // that discovery set the name.
    h.port.setPortName("COM9");
    h.form->show();

    EXPECT_EQ(h.port.portName(), c.portName);
    EXPECT_EQ(h.port.openCount, c.opens);
    EXPECT_EQ(listed(h.form->ListBox1), QStringList({"COM1", "COM2"}));
    EXPECT_TRUE(h.dialogs.shown.empty()) << h.dialogs.texts().join('|').toStdString();
    EXPECT_TRUE(h.writes().empty());
    if (c.code == 0) {
      // The open test ran: opened and closed once, caption back to "Connect".
      EXPECT_EQ(h.port.closeCount, 1);
      EXPECT_FALSE(h.port.isOpen());
      EXPECT_EQ(h.form->Button_Open->text(), "Connect");
    }
    // Called directly to read the code, and kept last because another run of the open test would
    // spoil the counts checked above.
    EXPECT_EQ(h.form->ConnectToTester(), c.code);
  }
}

// Text order compares character by character: "COM10" comes before "COM2" because '1' sorts before
// '2', although 10 is the larger number.
TEST(Discovery, FallbackTakesTheFirstNameSortedAsText) {
  Harness h({.show = false});
  h.ports.names = {"COM2", "COM10", "COM3"};
  h.form->show();
  EXPECT_EQ(h.port.portName(), "COM10");
  EXPECT_EQ(listed(h.form->ListBox1), QStringList({"COM10", "COM2", "COM3"}));
}

TEST(Discovery, NoPortListedShowsOneBoxAndKeepsThePortName) {
  Harness h({.show = false});
  h.ports.names = {};
  h.form->show();
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0], (ShownBox{"Unable to find available port ", "Error", false}));
  EXPECT_EQ(h.port.portName(), "COM1");
  EXPECT_EQ(h.form->ListBox1->count(), 0);
}

TEST(Discovery, ListingErrorGoesToTheErrorBoxAndStopsDiscovery) {
  Harness h({.show = false});
  h.ports.failListing = true;
  h.ports.cable = {CableLookup::Found, "COM7"}; // would be taken if the look-up still ran
  h.form->show();
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_TRUE(h.dialogs.shown[0].errorBox);
  EXPECT_EQ(h.port.portName(), "COM1");
  EXPECT_EQ(h.port.openCount, 0);
  EXPECT_EQ(h.form->ListBox1->count(), 8); // the start-up items stay
}

// The harness has already shown the window once, so this hide and show is the second time. COM5
// survives only if discovery does not run again.
TEST(Discovery, RunsOnlyOnTheFirstShow) {
  Harness h;
  h.port.setPortName("COM5");
  h.form->hide();
  h.form->show();
  EXPECT_EQ(h.port.portName(), "COM5");
}

TEST(Connect, OpensAt9600AndAsksForTheDeviceType) {
  Harness h;
  TForm1 &f = *h.form;
  // An earlier session left the link at 19200 bit/s.
  f.state.BaudRateIndex = br19200;
  // The port and the form's state each hold the speed, and connecting has to bring both back to
  // 9600.
  h.port.setSpeed(br19200);
  f.Edit5->setText("123");
  f.Button3->setEnabled(true);
  f.Button4->setEnabled(true);
  // A value that connecting must leave alone, in contrast to the stale ones set above it.
  f.state.MinCyclePeriodMs = 40;

  f.Button_Open->click();

  EXPECT_TRUE(h.port.isOpen());
  EXPECT_EQ(f.Button_Open->text(), "Disconnect");
  EXPECT_EQ(h.port.speed(), br9600);
  EXPECT_EQ(f.state.BaudRateIndex, br9600);
  EXPECT_EQ(f.state.MinCyclePeriodMs, 40);
  EXPECT_EQ(f.Baud->text(), "Connected at 9600 bps");
  EXPECT_TRUE(f.Edit5->text().isEmpty());
  EXPECT_FALSE(f.Button3->isEnabled());
  EXPECT_FALSE(f.Button4->isEnabled());
  EXPECT_EQ(f.state.ChainAfterDeviceType, 1);
  ASSERT_EQ(h.writes().size(), 1u);
  EXPECT_EQ(h.writes()[0], bytes(buildGetParameter(ParamDeviceType)));
  EXPECT_TRUE(f.ReadTimer->enabled());
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST(Connect, PortThatCannotBeOpenedShowsOneErrorBoxAndStaysClosed) {
  Harness h;
  TForm1 &f = *h.form;
  h.port.failOpen = true;
  f.Button_Open->click();
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_TRUE(h.dialogs.shown[0].errorBox);
  EXPECT_TRUE(h.dialogs.shown[0].text.contains("COM1"));
  EXPECT_FALSE(h.port.isOpen());
  EXPECT_EQ(f.Button_Open->text(), "Connect");
  // The start-up caption, with a small "c". A link that was open and then closed reads "Not
  // Connected" instead, so the two texts tell the cases apart.
  EXPECT_EQ(f.Baud->text(), "Not connected");
  EXPECT_TRUE(h.writes().empty());
  EXPECT_FALSE(f.ReadTimer->enabled());
  EXPECT_EQ(f.state.ChainAfterDeviceType, 0);
}

// An index past the end of the port list must be caught before anything is opened or reset, which
// is why Edit5 keeps its "5" where a successful connect would empty it.
TEST(Connect, PortIndexBeyondTheListOpensNothingAndSaysNoPortIsSelected) {
  for (const std::int32_t index : {100, 1000}) {
    SCOPED_TRACE(index);
    Harness h;
    TForm1 &f = *h.form;
    f.state.SelectedPortIndex = index;
    f.Edit5->setText("5");
    f.Button_Open->click();
    EXPECT_EQ(h.port.openCount, 0);
    EXPECT_EQ(f.Baud->text(), "Not connected");
    EXPECT_EQ(f.Button_Open->text(), "Connect");
    EXPECT_EQ(h.dialogs.shown,
              (std::vector<ShownBox>{
                  {"No serial port is selected. Open Comm Settings to choose one.", "Error"}}));
    EXPECT_TRUE(h.writes().empty());
    EXPECT_EQ(f.state.ChainAfterDeviceType, 0);
    EXPECT_FALSE(f.ReadTimer->enabled());
    EXPECT_EQ(f.Edit5->text(), "5");
  }
}

TEST(Connect, DisconnectClosesAtOnceAndLeavesTheRestAsItWas) {
  Harness h;
  TForm1 &f = *h.form;
  f.Button_Open->click();
  // Answering the device type makes the window send its next request, so the link is cut in the
  // middle of a chain.
  h.reply(bytes(buildGetByteResp(ParamDeviceType, DeviceMultiturn24)));
  h.settle();
  f.EnableWrite();
  f.Button_Allign->setEnabled(true);
  f.Edit5->setText("77");

  f.Button_Open->click(); // while the output-code request is unanswered

  EXPECT_FALSE(h.port.isOpen());
  EXPECT_EQ(f.Button_Open->text(), "Connect");
  EXPECT_FALSE(f.Button_Read->isEnabled());
  EXPECT_FALSE(f.Button_Write->isEnabled());
  EXPECT_TRUE(f.Edit3->isReadOnly());
  EXPECT_FALSE(f.Button_Allign->isEnabled());
  EXPECT_EQ(f.Baud->text(), "Not Connected");
  EXPECT_TRUE(f.Edit5->text().isEmpty());
  EXPECT_EQ(f.Edit8->text(), "Multiturn SSI 24-bit"); // the view stays
  EXPECT_EQ(f.state.ChainAfterOutputMode, 0);
  EXPECT_FALSE(f.ReadTimer->enabled());
  // The device type request and the output code request; disconnecting sends nothing more.
  EXPECT_EQ(h.writes().size(), 2u);

  // The running chain ended with the link: nothing reports it later.
  h.advance(1000);
  EXPECT_TRUE(h.dialogs.shown.empty());
}

TEST(Connect, ReconnectAfterDisconnect) {
  Harness h;
  TForm1 &f = *h.form;
  f.Button_Open->click();
  f.Button_Open->click();
  // Drops the request sent by the first connect, so the single write counted below belongs to the
  // third click.
  h.clearWrites();
  f.Button_Open->click();
  EXPECT_TRUE(h.port.isOpen());
  EXPECT_EQ(f.Button_Open->text(), "Disconnect");
  EXPECT_EQ(f.Baud->text(), "Connected at 9600 bps");
  ASSERT_EQ(h.writes().size(), 1u);
  EXPECT_EQ(h.writes()[0], bytes(buildGetParameter(ParamDeviceType)));
}

TEST(Connect, ASlowConverterIsWarnedOfOnceBeforeTheFirstConnect) {
  // Declared before the harness, so it exists before the window does and is destroyed after it.
  FakeSysfs sysfs;
  sysfs.converter("ttyUSB0", "16");
  Harness h({.show = false});
  h.ports.names = {"/dev/ttyUSB0"};
  h.ports.cable = {CableLookup::Found, "/dev/ttyUSB0"};
  h.form->show();
  TForm1 &f = *h.form;
  f.Button_Open->click();
  ASSERT_EQ(h.dialogs.shown.size(), 1u);
  EXPECT_EQ(h.dialogs.shown[0].caption, "Warning");
  EXPECT_TRUE(h.dialogs.shown[0].text.startsWith("The cable's latency timer is 16 ms"))
      << h.dialogs.shown[0].text.toStdString();
  EXPECT_TRUE(h.port.isOpen());
  // Disconnects, and the next click connects again; the box count must stay at one.
  f.Button_Open->click();
  f.Button_Open->click();
  EXPECT_EQ(h.dialogs.shown.size(), 1u) << "once a run";
}

TEST(CloseWindow, ClosesAnOpenPortAndLocksTheLinkControls) {
  Harness h;
  TForm1 &f = *h.form;
  f.Button_Open->click();
  // Gives the window a device view, so that there are controls for closing to lock.
  f.InitForm(DeviceSingleturn);
  f.Edit5->setText("5");
  f.close();
  EXPECT_FALSE(h.port.isOpen());
  EXPECT_EQ(h.port.closeCount, 1);
  EXPECT_FALSE(f.Button_Read->isEnabled());
  EXPECT_FALSE(f.Button_Write->isEnabled());
  EXPECT_FALSE(f.Button_Allign->isEnabled());
  EXPECT_FALSE(f.Button_Settings->isEnabled());
  EXPECT_EQ(f.Baud->text(), "Not Connected");
  EXPECT_TRUE(f.Edit5->text().isEmpty());
  EXPECT_TRUE(h.dialogs.shown.empty());
}

// With no open port, closing must skip the clean-up: Settings stays enabled and the caption keeps
// its start-up spelling.
TEST(CloseWindow, WhileDisconnectedChangesNothing) {
  Harness h;
  TForm1 &f = *h.form;
  f.close();
  EXPECT_EQ(h.port.closeCount, 0);
  EXPECT_TRUE(f.Button_Settings->isEnabled());
  EXPECT_EQ(f.Baud->text(), "Not connected");
  EXPECT_TRUE(h.dialogs.shown.empty());
}

} // namespace
