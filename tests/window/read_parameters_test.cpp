// The chained read of the configuration against a scripted encoder: request order, what each answer
// shows, device errors, time-outs and late answers.
#include "support/harness.h"
#include "support/printers.h"

#include "protocol/builders.h"
#include "support/encoder_far_end.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <map>

using namespace ssi;
using namespace ssi::test;

namespace {

// Copies a built frame into the container that the answer table, the far end and the recorded
// writes use, so the answer outlives the temporary frame and can be compared byte for byte.
Bytes bytes(const Frame &f) { return {f.begin(), f.end()}; }

// The defaults describe one consistent multiturn encoder: 16777216 counts over 4096 turns gives
// 4096 counts per turn. A test overrides just the field it is about, and the rest of the chain
// still completes.
struct Config {
  std::int32_t type = DeviceMultiturn24;
  std::int32_t code = 1;
  std::int32_t turns = 4096;
  std::uint32_t fullScale = 16777216;
  std::int32_t programmed = 1;
};

using Answers = std::map<int, Bytes>;

// The key is the parameter identifier, the same number that stands in the second byte of a get
// request, so the far end can look up its answer directly. Erasing a key makes the encoder silent
// at that step alone.
Answers answersOf(const Config &c) {
  return {
      {ParamDeviceType, bytes(buildGetByteResp(ParamDeviceType, c.type))},
      {ParamOutputMode, bytes(buildGetByteResp(ParamOutputMode, c.code))},
      {ParamNumOfTurns, bytes(buildGetWordResp(ParamNumOfTurns, c.turns, 0))},
      {ParamFullScale, bytes(buildGetLongResp(ParamFullScale, c.fullScale))},
      {ParamProgrammed, bytes(buildGetByteResp(ParamProgrammed, c.programmed))},
  };
}

// A far end that answers each get request from a table; a missing entry stays silent.
void scriptFarEnd(Harness &h, const Answers &answers) {
  // The table is captured by reference, not copied. A test can therefore change it between reads
  // and the next request sees the change, but the table must be a named object that lives as long
  // as requests are written.
  h.port.farEnd = [&h, &answers](const Bytes &w) {
    // The length is checked before the identifier byte is touched, and a command other than a get
    // request gets no answer.
    if (w.size() >= 2 && w[0] == GetAttr) {
      if (const auto it = answers.find(w[1]); it != answers.end()) {
        h.reply(it->second);
      }
    }
  };
}

// Identifiers of the get requests written so far.
std::vector<int> requested(const Harness &h) {
  // Collecting the identifiers also checks the traffic: a write that is not a four-byte get
  // request fails the test that asked. EXPECT is used because the ASSERT macros return without a
  // value and cannot stand in a function that returns a vector.
  std::vector<int> ids;
  for (const auto &w : h.writes()) {
    EXPECT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], GetAttr);
    ids.push_back(w[1]);
  }
  return ids;
}

// Idle takes both halves. A flag left set would let a late answer continue the chain, and a timer
// left running would report a time-out for a read that has already ended.
bool chainIdle(const TForm1 &f) {
  const SessionState &s = f.state;
  return s.ChainAfterDeviceType == 0 && s.ChainAfterOutputMode == 0 && s.ChainAfterTurns == 0 &&
         s.ChainAfterFullScale == 0 && s.ChainAfterProgrammed == 0 && !f.ReadTimer->enabled();
}

// True when the five controls are open together, so a false result proves only that at least one
// is closed. Edit3 is locked by being read-only rather than disabled, hence the different
// question.
bool writeOpen(const TForm1 &f) {
  return f.Button_Write->isEnabled() && f.Edit2->isEnabled() && !f.Edit3->isReadOnly() &&
         f.Button1->isEnabled() && f.GrayCode->isEnabled();
}

// Tests compare this with red for an unprogrammed device and with the application's button colour
// for a programmed one.
QColor programmedColour(const TForm1 &f) {
  return f.LProgrammed->palette().color(QPalette::Window);
}

// The far end is installed with an empty table, so the encoder is silent until a test calls
// answerAs. The constructor body runs after the members exist, which makes the reference to the
// table valid there.
class ReadChain : public ::testing::Test {
protected:
  ReadChain() { scriptFarEnd(h, answers); }

  // Assigns into the very map the far end looks in, so the new answers count from the next
  // request. It also restores entries erased earlier, so an erase has to come after this call.
  void answerAs(const Config &c) { answers = answersOf(c); }

  // The click sends the device-type request, and settling lets the answers and the requests they
  // trigger run to the end. With no answer for a step, the chain is left waiting there with its
  // timer running.
  void connect() {
    f.Button_Open->click();
    h.settle();
  }

  // These members hide the free functions of the same name, so the leading :: is needed to reach
  // the versions that take an argument.
  [[nodiscard]] std::vector<int> requested() const { return ::requested(h); }
  [[nodiscard]] bool chainIdle() const { return ::chainIdle(f); }
  [[nodiscard]] bool writeOpen() const { return ::writeOpen(f); }
  [[nodiscard]] QColor programmedColour() const { return ::programmedColour(f); }

  Harness h;
  // Refers to the form held by the harness, so the harness has to be declared, and thus
  // constructed, before it.
  TForm1 &f = *h.form;
  Answers answers;
};

TEST_F(ReadChain, MultiturnEncoderIsReadInOrderAndShown) {
  answerAs({.type = DeviceMultiturn24, .code = 2, .turns = 4096, .fullScale = 16777216});
  // Filled beforehand so that the empty field checked below can only come from the answer that
  // reports a programmed device.
  f.Edit5->setText("99");
  connect();

  // The identifiers stand for device type, output code, turns, full scale and programmed flag, in
  // that order. Each request goes out only after the answer before it.
  EXPECT_EQ(requested(), (std::vector<int>{5, 1, 2, 3, 6}));
  EXPECT_EQ(f.Edit8->text(), "Multiturn SSI 24-bit");
  EXPECT_EQ(f.ComboDevice1->itemIndex(), DeviceMultiturn24);
  EXPECT_EQ(f.state.DeviceType, DeviceMultiturn24);
  EXPECT_TRUE(f.BinaryCode->isChecked());
  EXPECT_EQ(f.state.OutputMode, 2);
  EXPECT_EQ(f.Edit2->currentText(), "4096");
  EXPECT_EQ(f.Edit3->text(), "16777216");
  // The quotient of the two fields above: 16777216 / 4096 = 4096.
  EXPECT_EQ(f.Edit7->text(), "4096");
  EXPECT_EQ(f.Edit2->count(), 13); // the 24-bit view's list
  EXPECT_TRUE(f.Edit2->isVisibleTo(&f));

  EXPECT_TRUE(f.Programmed->isChecked());
  // isVisibleTo tells whether the widget would show if the form were shown, so the result does not
  // depend on the form being on screen.
  EXPECT_FALSE(f.Programmed->isVisibleTo(&f));
  EXPECT_EQ(f.state.ProgrammedFlag, 1);
  EXPECT_EQ(f.state.EncoderReady, 1);
  EXPECT_TRUE(f.Edit5->text().isEmpty());
  EXPECT_EQ(f.LProgrammed->text(), "Device programmed");
  EXPECT_EQ(programmedColour(), QApplication::palette().color(QPalette::Button));
  EXPECT_TRUE(writeOpen());
  EXPECT_FALSE(f.Button_Allign->isEnabled());
  EXPECT_TRUE(f.Button_Read->isEnabled());

  EXPECT_TRUE(chainIdle());
  // Five times the 1000 ms time-out: a watchdog left running would have opened a box by now.
  h.advance(5000);
  EXPECT_TRUE(h.dialogs.shown.empty());
  EXPECT_TRUE(h.port.isOpen());
}

// A singleturn encoder is never asked for its turns, so there is nothing to divide by and Edit7
// has to keep whatever it held.
TEST_F(ReadChain, SingleturnEncoderSkipsTurnsAndLeavesCountsPerTurn) {
  answerAs({.type = DeviceSingleturn, .code = 1, .fullScale = 8192});
  f.Edit7->setText("untouched");
  // Starting from the other button makes code 1 really switch the selection to Gray.
  f.BinaryCode->setChecked(true);
  connect();

  EXPECT_EQ(requested(), (std::vector<int>{5, 1, 3, 6}));
  EXPECT_EQ(f.Edit8->text(), "Singleturn SSI");
  EXPECT_EQ(f.ComboDevice1->itemIndex(), DeviceSingleturn);
  EXPECT_TRUE(f.GrayCode->isChecked());
  EXPECT_EQ(f.Edit3->text(), "8192");
  EXPECT_EQ(f.Edit7->text(), "untouched");
  EXPECT_TRUE(f.Image2->isVisibleTo(&f));
  EXPECT_TRUE(chainIdle());
  h.advance(2000);
  EXPECT_TRUE(h.dialogs.shown.empty());
}

// The same 4096 counts per turn as the 24-bit type, reached from other figures: 67108864 / 16384.
TEST_F(ReadChain, Multiturn26Names) {
  answerAs({.type = DeviceMultiturn26, .turns = 16384, .fullScale = 67108864});
  connect();
  EXPECT_EQ(requested(), (std::vector<int>{5, 1, 2, 3, 6}));
  EXPECT_EQ(f.Edit8->text(), "Multiturn SSI 26-bit");
  EXPECT_EQ(f.Edit2->currentText(), "16384");
  EXPECT_EQ(f.Edit3->text(), "67108864");
  EXPECT_EQ(f.Edit7->text(), "4096");
}

TEST_F(ReadChain, ReadParametersStartsTheSameChain) {
  answerAs({});
  connect();
  // Drops the requests made by connecting, so the order checked below belongs to the second read
  // alone.
  h.clearWrites();
  // A wrong value is put in place so that the right one can only come from the new read.
  f.Edit3->setText("1");
  f.Button_Read->click();
  h.settle();
  EXPECT_EQ(requested(), (std::vector<int>{5, 1, 2, 3, 6}));
  EXPECT_EQ(f.Edit3->text(), "16777216");
  EXPECT_TRUE(chainIdle());
}

// The output code is still requested after an unknown type, and its answer ends the chain instead
// of asking for more. The type itself is stored unchanged, so -1 must come back as -1 and not as
// 255.
TEST(ReadChainNoDevice, UnknownDeviceTypeShowsNoDeviceAndEndsSilentlyAfterTheOutputCode) {
  for (std::int32_t type : {0, 4, -1}) {
    SCOPED_TRACE(type);
    Harness h;
    const Answers answers = answersOf({.type = type});
    scriptFarEnd(h, answers);
    TForm1 &f = *h.form;
    f.Edit8->setText("stale");
    f.Button_Open->click();
    h.settle();
    EXPECT_TRUE(f.Edit8->text().isEmpty());
    EXPECT_EQ(f.ComboDevice1->itemIndex(), 100);
    EXPECT_EQ(f.state.DeviceType, type);
    EXPECT_FALSE(f.Button_Read->isEnabled()); // the view without a device
    EXPECT_FALSE(f.GroupBox2->isVisibleTo(&f));
    EXPECT_EQ(requested(h), (std::vector<int>{5, 1}));
    EXPECT_TRUE(chainIdle(f));
    // The silent end must be a real one: no time-out box follows and the port stays open.
    h.advance(3000);
    EXPECT_TRUE(h.dialogs.shown.empty());
    EXPECT_TRUE(h.port.isOpen());
  }
}

// The unknown code is stored in the state as 3 and the chain goes on. Binary is selected first
// because Gray is the form's starting choice, and a fall back to it would otherwise go unnoticed.
TEST_F(ReadChain, OutputCodeOutsideOneAndTwoChangesNeitherButton) {
  answerAs({.code = 3});
  f.BinaryCode->setChecked(true);
  connect();
  EXPECT_TRUE(f.BinaryCode->isChecked());
  EXPECT_FALSE(f.GrayCode->isChecked());
  EXPECT_EQ(f.state.OutputMode, 3);
  EXPECT_EQ(requested(), (std::vector<int>{5, 1, 2, 3, 6}));
}

// The ready value starts at 7, which neither known flag produces, so a 7 afterwards means the
// answer left it alone.
struct ProgrammedCase {
  const char *what;
  std::int32_t type;
  std::int32_t flag;
  const char *label;  // expected LProgrammed text
  bool writeOpen;     // write controls after the answer
  bool alignEnabled;  // Align Encoder after the answer
  std::int32_t ready; // EncoderReady after the answer
};

// The programmed-flag answer is withheld so that the chain stops at its last step. The controls
// are then set by hand and the answer is delivered alone, which ties each change seen afterwards
// to that one answer.
TEST(ReadChainProgrammed, FlagDecidesWritingAndAlignment) {
  const std::vector<ProgrammedCase> cases = {
      {"multiturn programmed", DeviceMultiturn24, 1, "Device programmed", true, false, 1},
      {"multiturn not programmed", DeviceMultiturn26, 0, "Device not programmed", false, true, 0},
      {"singleturn not programmed", DeviceSingleturn, 0, "Device not programmed", true, true, 0},
      {"flag 2 changes nothing", DeviceMultiturn24, 2, "before", true, false, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    Answers answers = answersOf({.type = c.type});
    answers.erase(ParamProgrammed);
    scriptFarEnd(h, answers);
    TForm1 &f = *h.form;
    f.Button_Open->click();
    h.settle();
    // Without this flag the answer would arrive outside the chain, and the case would no longer
    // test its last step.
    ASSERT_EQ(f.state.ChainAfterProgrammed, 1);
    // A known state just before the programmed-flag answer is taken.
    f.LProgrammed->setText("before");
    f.state.EncoderReady = 7;
    // Writing open and alignment closed is the opposite of what an unprogrammed multiturn encoder
    // must end with, so both have to change. For an unprogrammed singleturn encoder only alignment
    // changes, and writing stays open.
    f.EnableWrite();
    f.Button_Allign->setEnabled(false);
    f.Edit5->setText("5");
    h.reply(bytes(buildGetByteResp(ParamProgrammed, c.flag)));
    h.settle();

    EXPECT_EQ(f.LProgrammed->text(), c.label);
    EXPECT_EQ(writeOpen(f), c.writeOpen);
    EXPECT_EQ(f.Button_Allign->isEnabled(), c.alignEnabled);
    EXPECT_EQ(f.state.EncoderReady, c.ready);
    EXPECT_EQ(f.state.ProgrammedFlag, c.flag);
    EXPECT_TRUE(chainIdle(f));
    // Only flag 1 clears Edit5. Flag 0 marks the label red and leaves the field, and flag 2 is
    // stored in the state but changes none of the display.
    if (c.flag == 0) {
      EXPECT_EQ(programmedColour(f), QColor(Qt::red));
      EXPECT_FALSE(f.Programmed->isChecked());
      EXPECT_EQ(f.Edit5->text(), "5");
    } else if (c.flag == 1) {
      EXPECT_EQ(programmedColour(f), QApplication::palette().color(QPalette::Button));
      EXPECT_TRUE(f.Programmed->isChecked());
      EXPECT_TRUE(f.Edit5->text().isEmpty());
    } else {
      EXPECT_EQ(f.Edit5->text(), "5");
    }
    EXPECT_TRUE(h.dialogs.shown.empty());
  }
}

// No connection is involved: the box itself updates the state. A check box signals only a change,
// so it is ticked first and cleared second.
TEST_F(ReadChain, ProgrammedBoxKeepsTheFlagInStep) {
  f.Programmed->setChecked(true);
  EXPECT_EQ(f.state.ProgrammedFlag, 1);
  f.Programmed->setChecked(false);
  EXPECT_EQ(f.state.ProgrammedFlag, 0);
}

struct CountsCase {
  const char *what;
  std::int32_t turns;
  std::uint32_t fullScale;
  const char *countsPerTurn; // nullptr: Edit7 keeps its text and "Invalid Value." is shown
};

// The quotient carries 15 significant digits, so 16777216 / 3 appears as 5592405.33333333, and 4 /
// 8 as 0.5. Zero turns cannot be divided by, and a full scale of 2147483648 is one above the
// largest signed 32-bit value, so both give the box.
TEST_F(ReadChain, CountsPerTurn) {
  answerAs({});
  connect();
  const std::vector<CountsCase> cases = {
      {"whole", 4096, 16777216, "4096"},
      {"fraction", 3, 16777216, "5592405.33333333"},
      {"more turns than counts", 8, 4, "0.5"},
      {"zero turns", 0, 16777216, nullptr},
      {"full scale beyond 31 bits", 4096, 2147483648u, nullptr},
      {"full scale all ones", 1, 0xFFFFFFFFu, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    answerAs({.turns = c.turns, .fullScale = c.fullScale});
    f.Edit7->setText("kept");
    h.dialogs.clear();
    h.clearWrites();
    f.Button_Read->click();
    h.settle();
    // The full scale is shown as an unsigned number even when it is too large for the calculation,
    // so 0xFFFFFFFF reads 4294967295 and not -1.
    EXPECT_EQ(f.Edit3->text(), QString::number(c.fullScale));
    if (c.countsPerTurn != nullptr) {
      EXPECT_EQ(f.Edit7->text(), c.countsPerTurn);
      EXPECT_TRUE(h.dialogs.shown.empty());
    } else {
      EXPECT_EQ(f.Edit7->text(), "kept");
      EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Invalid Value.", "Message"}}));
    }
    // The programmed-flag request went out and the chain ended all the same.
    EXPECT_EQ(requested(), (std::vector<int>{5, 1, 2, 3, 6}));
    EXPECT_TRUE(chainIdle());
  }
}

// No division takes place for a singleturn encoder, yet the range of the full scale is still
// checked. The value is shown in full, the box opens and the chain ends normally.
TEST_F(ReadChain, SingleturnFullScaleBeyond31BitsIsShownAndReported) {
  answerAs({.type = DeviceSingleturn, .fullScale = 0x80000000u});
  f.Edit7->setText("kept");
  connect();
  EXPECT_EQ(f.Edit3->text(), "2147483648");
  EXPECT_EQ(f.Edit7->text(), "kept");
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Invalid Value.", "Message"}}));
  EXPECT_TRUE(chainIdle());
}

// The divisor is the text of Edit2 at the moment the full scale arrives, not the number the
// encoder sent. Text that is no number therefore gives the same box as zero turns, although the
// encoder had answered 4096.
TEST_F(ReadChain, CountsPerTurnTakesTheTurnsFieldAsItStands) {
  answerAs({});
  // Holding back the full scale stops the chain after the turns have been shown, which leaves room
  // to overwrite them.
  answers.erase(ParamFullScale);
  f.Edit7->setText("kept");
  connect();
  ASSERT_EQ(f.state.ChainAfterFullScale, 1);
  f.Edit2->setEditText("abc"); // typed while the full scale is awaited
  h.reply(bytes(buildGetLongResp(ParamFullScale, 16777216)));
  h.settle();
  EXPECT_EQ(f.Edit7->text(), "kept");
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Invalid Value.", "Message"}}));
  // The failed calculation does not break the chain: the programmed flag is still requested.
  EXPECT_EQ(requested().back(), ParamProgrammed);
}

struct HeldAnswerCase {
  const char *what;
  Config config;
  bool answered; // the encoder answers the programmed-flag request
};

// The counts-per-turn box opens after the programmed-flag request went out, and its answer waits
// for the box: the user's reading time is not the encoder's silence.
TEST_F(ReadChain, CountsPerTurnBoxHoldsTheWatchdogWhileTheUserReadsIt) {
  answerAs({});
  connect();
  const std::vector<HeldAnswerCase> cases = {
      {"zero turns", {.turns = 0}, true},
      {"full scale beyond 31 bits", {.fullScale = 0x80000000u}, true},
      {"singleturn full scale beyond 31 bits",
       {.type = DeviceSingleturn, .fullScale = 0x80000000u},
       true},
      {"zero turns, then silence", {.turns = 0}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    answerAs(c.config);
    if (!c.answered) {
      // The erase follows answerAs, which has just refilled the table.
      answers.erase(ParamProgrammed);
    }
    // Reset so that a 1 afterwards proves the answer of this read was taken, not one left from an
    // earlier case.
    f.state.ProgrammedFlag = 0;
    h.dialogs.clear();
    // Five time-out periods pass while the box is open. If the watchdog ran on behind the box, a
    // read that had been answered would be reported as failed.
    h.dialogs.whileOpen = [&](const ShownBox &) { h.clock.advance(5000); };
    f.Button_Read->click();
    h.settle();
    // Removed before time is advanced again, so that the later "Read Fail " box does not move the
    // clock from inside its own opening.
    h.dialogs.whileOpen = nullptr;
    EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Invalid Value.", "Message"}}));
    if (c.answered) {
      EXPECT_TRUE(chainIdle());
      EXPECT_EQ(f.state.ProgrammedFlag, 1); // the held answer was taken
    } else {
      // The watchdog still guards the request, with its full time from the box's closing.
      EXPECT_EQ(f.state.ChainAfterProgrammed, 1);
      EXPECT_TRUE(f.ReadTimer->enabled());
      // One millisecond short of the time-out, then the last one. This pins the deadline at 1000
      // ms after the box closed, with nothing deducted for the 5000 ms it was open.
      h.advance(999);
      EXPECT_EQ(h.dialogs.shown.size(), 1u);
      h.advance(1);
      EXPECT_EQ(h.dialogs.texts(), QStringList({"Invalid Value.", "Read Fail "}));
    }
    h.advance(3000);
    EXPECT_EQ(h.dialogs.shown.size(), c.answered ? 1u : 2u);
  }
}

// Both ways of starting a read must end the same when the device type stays unanswered: a box, a
// closed port and the view without a device. No far end is scripted, so the answers are given by
// hand.
TEST(ReadChainTimeOut, NoAnswerToTheDeviceTypeDisconnects) {
  for (const bool fromReadButton : {false, true}) {
    SCOPED_TRACE(fromReadButton ? "Read Parameters" : "Connect");
    Harness h;
    TForm1 &f = *h.form;
    f.Button_Open->click();
    if (fromReadButton) {
      // The second way needs a connection that survives. The device type is answered once, the
      // next step times out with a mere report, and Read Parameters then asks for the device type
      // again.
      h.reply(bytes(buildGetByteResp(ParamDeviceType, DeviceSingleturn)));
      h.settle();
      h.advance(1000); // output-code request unanswered
      ASSERT_EQ(h.dialogs.texts(), QStringList({"Read Fail "}));
      h.dialogs.clear();
      f.Button_Read->click();
    }
    h.advance(999);
    EXPECT_TRUE(h.dialogs.shown.empty());
    EXPECT_TRUE(h.port.isOpen());
    h.advance(1);
    EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Unable to connect Device ", "Error"}}));
    EXPECT_FALSE(h.port.isOpen());
    EXPECT_EQ(f.Button_Open->text(), "Connect");
    EXPECT_EQ(f.Baud->text(), "Not Connected");
    EXPECT_FALSE(f.Button_Read->isEnabled());
    EXPECT_FALSE(f.GroupBox2->isVisibleTo(&f));
    EXPECT_FALSE(f.Button_Write->isEnabled());
    // The time-out stops the timer but leaves this flag set, so chainIdle would be false here even
    // though nothing more is awaited.
    EXPECT_EQ(f.state.ChainAfterDeviceType, 1);
    EXPECT_FALSE(f.ReadTimer->enabled());
  }
}

// Only silence on the device type disconnects. At the later steps the time-out is reported and the
// port stays open, so one connection serves the whole loop.
TEST_F(ReadChain, NoAnswerToALaterStepReportsReadFailAndStaysConnected) {
  answerAs({});
  connect();
  for (int silent : {ParamOutputMode, ParamNumOfTurns, ParamFullScale, ParamProgrammed}) {
    SCOPED_TRACE(silent);
    // Restores the answer erased in the round before, so that just one step is silent at a time.
    answerAs({});
    answers.erase(silent);
    h.dialogs.clear();
    f.Button_Read->click();
    // Settling uses up no time on the test clock, so the 999 ms and the 1 ms below add up to the
    // exact time-out counted from the silent request.
    h.settle();
    h.advance(999);
    EXPECT_TRUE(h.dialogs.shown.empty());
    h.advance(1);
    EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Read Fail ", "Error"}}));
    EXPECT_TRUE(h.port.isOpen());
    EXPECT_EQ(f.Baud->text(), "Connected at 9600 bps");
    EXPECT_FALSE(f.ReadTimer->enabled());
    EXPECT_EQ(f.state.ChainAfterOutputMode, 0);
    EXPECT_EQ(f.state.ChainAfterDeviceType, 0);
    h.advance(3000);
    EXPECT_EQ(h.dialogs.shown.size(), 1u); // one report per time-out
  }
}

TEST_F(ReadChain, LateAnswersAfterATimeOut) {
  // Turns survive the time-out and continue the chain when they come late.
  answerAs({.turns = 2048});
  answers.erase(ParamNumOfTurns);
  connect();
  h.advance(1000);
  ASSERT_EQ(h.dialogs.texts(), QStringList({"Read Fail "}));
  // Unlike the output code's flag, this one is not cleared by the time-out, and that is what lets
  // the late answer carry the chain on.
  EXPECT_EQ(f.state.ChainAfterTurns, 1);
  h.clearWrites();
  h.reply(bytes(buildGetWordResp(ParamNumOfTurns, 2048, 0)));
  h.settle();
  // The late turns trigger the full-scale request, and the table still answers that step and the
  // last one. Counts per turn then come to 16777216 / 2048 = 8192.
  EXPECT_EQ(requested(), (std::vector<int>{3, 6}));
  EXPECT_EQ(f.Edit7->text(), "8192");
  EXPECT_TRUE(chainIdle());

  // A late output code is only shown: its flag was cleared by the time-out.
  answers.erase(ParamOutputMode);
  f.GrayCode->setChecked(true);
  f.Button_Read->click();
  h.settle();
  h.advance(1000);
  h.clearWrites();
  h.reply(bytes(buildGetByteResp(ParamOutputMode, 2)));
  h.settle();
  EXPECT_TRUE(f.BinaryCode->isChecked());
  // No request for the turns follows, although the answer itself was accepted and shown.
  EXPECT_TRUE(h.writes().empty());
  EXPECT_TRUE(chainIdle());
}

// The pointer to member lets one loop check the flag that belongs to each step.
struct DeviceErrorCase {
  std::int32_t id;
  Bytes answer;
  std::int32_t SessionState::*flag;
};

// Each failed answer carries a value that would be noticed if shown, such as 8 turns or a full
// scale of 77. Status 3 has to give the "Wrong Command" box at whichever step it comes.
TEST(ReadChainDeviceError, StopsTheStepBeforeItsBoxAndNothingIsShown) {
  const std::vector<DeviceErrorCase> cases = {
      {ParamDeviceType, bytes(buildGetByteResp(ParamDeviceType, 2, 3)),
       &SessionState::ChainAfterDeviceType},
      {ParamOutputMode, bytes(buildGetByteResp(ParamOutputMode, 2, 3)),
       &SessionState::ChainAfterOutputMode},
      {ParamNumOfTurns, bytes(buildGetWordResp(ParamNumOfTurns, 8, 3)),
       &SessionState::ChainAfterTurns},
      {ParamFullScale, bytes(buildGetLongResp(ParamFullScale, 77, 3)),
       &SessionState::ChainAfterFullScale},
      {ParamProgrammed, bytes(buildGetByteResp(ParamProgrammed, 0, 3)),
       &SessionState::ChainAfterProgrammed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.id);
    Harness h;
    TForm1 &f = *h.form;
    Answers answers = answersOf({});
    // Only one answer is replaced. The steps before it succeed, so the chain really reaches the
    // step under test.
    answers[c.id] = c.answer;
    scriptFarEnd(h, answers);
    const QString edit3 = f.Edit3->text();
    const QString edit2 = f.Edit2->currentText();
    // Starts as true so that the check below also fails if no box opens and the hook never runs.
    bool timerRanDuringBox = true;
    // Looks at the timer while the box is open. The step has to be ended before the box appears,
    // because time goes on while the user reads.
    h.dialogs.whileOpen = [&](const ShownBox &) {
      timerRanDuringBox = f.ReadTimer->enabled();
      // The user takes a while to read the box; no time-out may come of it.
      h.clock.advance(2000);
    };

    f.Button_Open->click();
    h.settle();

    EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Wrong Command", "Error"}}));
    EXPECT_FALSE(timerRanDuringBox);
    EXPECT_EQ(f.state.*c.flag, 0);
    EXPECT_TRUE(chainIdle(f));
    EXPECT_TRUE(h.port.isOpen());
    // The last request written is the one that was refused, so the error did not start the next
    // step.
    EXPECT_EQ(h.writes().back(), bytes(buildGetParameter(c.id))); // nothing further asked
    // Nothing of the failed answer is shown.
    if (c.id == ParamDeviceType) {
      EXPECT_TRUE(f.Edit8->text().isEmpty());
      EXPECT_EQ(f.ComboDevice1->itemIndex(), -1);
    }
    if (c.id == ParamOutputMode) {
      EXPECT_TRUE(f.GrayCode->isChecked());
    }
    if (c.id == ParamNumOfTurns) {
      EXPECT_EQ(f.Edit2->currentText(), edit2);
    }
    if (c.id == ParamFullScale) {
      EXPECT_EQ(f.Edit3->text(), edit3);
    }
    if (c.id == ParamProgrammed) {
      EXPECT_FALSE(f.Button_Allign->isEnabled()); // a shown flag 0 would enable it
      EXPECT_EQ(f.state.EncoderReady, 0);
    }
    h.dialogs.whileOpen = nullptr;
    h.advance(3000);
    // Still the one error box: the stopped step adds no time-out report later.
    EXPECT_EQ(h.dialogs.shown.size(), 1u);
  }
}

// Parameter four is not part of the chain. Its error opens a box, but the pending device-type
// request keeps its flag and its timer, whereas an error in a chain answer ends the step. The
// value 40000 also shows that the word is read as unsigned, since it would be negative in 16
// signed bits.
TEST_F(ReadChain, ParameterFourIsShownInItsHiddenFieldAndItsErrorLeavesTheTimer) {
  connect(); // nothing answers: the device-type request is pending
  h.reply(bytes(buildGetWordResp(Param4, 40000, 0)));
  h.settle();
  EXPECT_EQ(f.Edit4->text(), "40000");
  EXPECT_TRUE(h.dialogs.shown.empty());

  h.reply(bytes(buildGetWordResp(Param4, 1, 1)));
  h.settle();
  EXPECT_EQ(h.dialogs.shown, (std::vector<ShownBox>{{"Baud Rate Error", "Error"}}));
  EXPECT_EQ(f.Edit4->text(), "40000");
  EXPECT_TRUE(f.ReadTimer->enabled());
  EXPECT_EQ(f.state.ChainAfterDeviceType, 1);
  EXPECT_EQ(h.writes().size(), 1u);
}

// The frames are built by hand with the get letter and the closing carriage return and line feed,
// so the identifier is what makes them unknown. They must not use up the pending request either:
// its flag stays set and nothing new is written.
TEST_F(ReadChain, UnknownIdentifiersAreIgnored) {
  connect();
  for (std::uint8_t id : {0, 7, 8, 10, 0x7F, 0xFF}) {
    h.reply({'G', id, 1, 0, 0x0D, 0x0A});
  }
  h.settle();
  EXPECT_TRUE(h.dialogs.shown.empty());
  EXPECT_EQ(h.writes().size(), 1u);
  EXPECT_EQ(f.state.ChainAfterDeviceType, 1);
  EXPECT_TRUE(f.Edit8->text().isEmpty());
}

// The flags, not the arrival of an answer, drive the chain. Turns and full scale are displayed,
// but as neither had been requested they trigger no further request and leave the pending device
// type alone.
TEST_F(ReadChain, AnswerWithoutItsFlagOnlyUpdatesTheWindow) {
  connect(); // the device-type request is pending, nothing else
  h.reply(bytes(buildGetWordResp(ParamNumOfTurns, 512, 0)));
  h.reply(bytes(buildGetLongResp(ParamFullScale, 1024)));
  h.settle();
  EXPECT_EQ(f.Edit2->currentText(), "512");
  EXPECT_EQ(f.Edit3->text(), "1024");
  EXPECT_EQ(h.writes().size(), 1u);
  EXPECT_EQ(f.state.ChainAfterDeviceType, 1);
  EXPECT_TRUE(h.dialogs.shown.empty());
}

// Against the in-process encoder model.

struct ModelCase {
  std::int32_t type;
  bool programmed;
  std::vector<int> order;
  const char *name;
  const char *countsPerTurn;
};

TEST(ReadChainModel, ShowsTheConfigurationOfEachDeviceType) {
  const std::vector<ModelCase> cases = {
      {DeviceSingleturn, true, {5, 1, 3, 6}, "Singleturn SSI", "kept"},
      {DeviceSingleturn, false, {5, 1, 3, 6}, "Singleturn SSI", "kept"},
      {DeviceMultiturn24, true, {5, 1, 2, 3, 6}, "Multiturn SSI 24-bit", "4096"},
      {DeviceMultiturn24, false, {5, 1, 2, 3, 6}, "Multiturn SSI 24-bit", "4096"},
      {DeviceMultiturn26, false, {5, 1, 2, 3, 6}, "Multiturn SSI 26-bit", "4096"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.programmed ? " programmed" : " not programmed"));
    Harness h;
    sim::EncoderConfig config = sim::defaultConfig(c.type, c.programmed);
    // Binary differs from the form's starting choice, so the checked button proves that the code
    // came from the encoder.
    config.outputCode = 2;
    EncoderFarEnd encoder(h, config);
    TForm1 &f = *h.form;
    f.Edit7->setText("kept");
    f.Button_Open->click();
    h.settle();

    EXPECT_EQ(requested(h), c.order);
    EXPECT_EQ(f.Edit8->text(), c.name);
    EXPECT_TRUE(f.BinaryCode->isChecked());
    EXPECT_EQ(f.Edit3->text(), QString::number(config.fullScale));
    // A singleturn encoder is not asked for its turns, so the field says nothing about the
    // configuration in that case.
    if (c.type != DeviceSingleturn) {
      EXPECT_EQ(f.Edit2->currentText(), QString::number(config.turns));
    }
    EXPECT_EQ(f.Edit7->text(), c.countsPerTurn);
    EXPECT_EQ(f.LProgrammed->text(), c.programmed ? "Device programmed" : "Device not programmed");
    EXPECT_EQ(f.state.EncoderReady, c.programmed ? 1 : 0);
    // Only an unprogrammed multiturn encoder is locked for writing (it must be aligned first).
    EXPECT_EQ(writeOpen(f), c.programmed || c.type == DeviceSingleturn);
    EXPECT_TRUE(chainIdle(f));
    h.advance(3000);
    EXPECT_TRUE(h.dialogs.shown.empty());
    EXPECT_TRUE(h.port.isOpen());
  }
}

// Silence and refusal are told apart. An encoder that gives no answer in time is disconnected,
// while one that answers with an error status stays connected, even when it refuses the very first
// request.
TEST(ReadChainModel, FaultsOfTheEncoder) {
  struct FaultCase {
    const char *what;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one
    // changes a fresh default configuration, so faults do not add up from case to case.
    void (*fault)(sim::EncoderConfig &);
    std::vector<ShownBox> boxes;
    bool stillOpen;
  };
  const std::vector<FaultCase> cases = {
      {"silent",
       [](sim::EncoderConfig &c) { c.silent = true; },
       {{"Unable to connect Device ", "Error"}},
       false},
      {"answers later than the watchdog",
       [](sim::EncoderConfig &c) { c.latencyMs = 1200; },
       {{"Unable to connect Device ", "Error"}},
       false},
      {"refuses the full scale",
       [](sim::EncoderConfig &c) {
         c.faultId = ParamFullScale;
         c.faultStatus = 5;
       },
       {{"Wrong Parameter Value", "Error"}},
       true},
      {"refuses the device type",
       [](sim::EncoderConfig &c) {
         c.faultId = ParamDeviceType;
         c.faultStatus = 6;
       },
       {{"Fatal Error", "Error"}},
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    sim::EncoderConfig config = sim::defaultConfig(DeviceMultiturn24);
    c.fault(config);
    EncoderFarEnd encoder(h, config);
    h.form->Button_Open->click();
    // Long enough for the 1000 ms time-out and for the answer that is due after 1200 ms. That late
    // answer must neither add a second box nor reopen the port.
    h.advance(5000);
    EXPECT_EQ(h.dialogs.shown, c.boxes);
    EXPECT_EQ(h.port.isOpen(), c.stillOpen);
  }
}

// The fixed seed makes the junk the same in each run. The whole chain has to finish within 100 ms,
// a tenth of the time-out, so the result cannot depend on the watchdog.
TEST(ReadChainModel, JunkOnTheLineDoesNotStopTheChain) {
  Harness h;
  sim::EncoderConfig config = sim::defaultConfig(DeviceMultiturn26);
  config.junkRate = 1;
  config.seed = 7;
  EncoderFarEnd encoder(h, config);
  h.form->Button_Open->click();
  h.advance(100);
  EXPECT_EQ(requested(h), (std::vector<int>{5, 1, 2, 3, 6}));
  EXPECT_EQ(h.form->Edit3->text(), "67108864");
  EXPECT_TRUE(chainIdle(*h.form));
}

} // namespace
