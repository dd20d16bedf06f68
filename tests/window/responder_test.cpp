// Answering a peer's requests as an encoder would, byte for byte.
#include "support/harness.h"
#include "support/printers.h"

#include "platform/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

using namespace ssi;
using namespace ssi::test;

namespace {

// Plays a peer that sends requests to the program and compares what the program writes back byte
// for byte. In the expected answers the request letter returns in upper case with the same
// parameter number, then come the data, a zero byte and CR LF. The table tests build a new harness
// for each row, while the fixture tests keep one window over several requests to follow the
// position counter and the delayed speed switch. The port has to be open before a request arrives,
// and pending work has to settle before the writes are read.
struct Responder : ::testing::Test {
  Harness h;
  TForm1 &f = *h.form;
  void SetUp() override { h.port.open(); }
  // Sends a peer's bytes and returns what the program wrote back.
  std::vector<Bytes> exchange(const Bytes &request) {
    // Dropping earlier writes first makes the result hold the answers to this request alone, so
    // one test can call this repeatedly.
    h.clearWrites();
    h.reply(request);
    h.settle();
    return h.writes();
  }
};

struct Row {
  const char *name;
  // Runs after the loop has put "4096" in the turns field, so a row can replace that text.
  std::function<void(TForm1 &)> before;
  Bytes request;
  // One inner vector per write: an empty list demands silence, and an answer split over two writes
  // would fail.
  std::vector<Bytes> answers;
  std::function<void(TForm1 &)> check;
};

const auto nothing = [](TForm1 &) {};

TEST(ResponderTable, RequestsAnsweredStoredAndShown) {
  // The numbers show what is cut and what is kept. The text 70000 is 0x11170, so the answer
  // carries 0x11 0x70 while the state keeps 70000. The text $FFFFFFFE is stored as -2, yet its
  // four bytes go out unchanged.
  const std::vector<Row> rows = {
      {"get output code",
       [](TForm1 &f) { f.state.OutputMode = 2; },
       {'g', 1, CR, LF},
       {{0x47, 0x01, 0x02, 0x00, CR, LF}},
       nothing},
      {"get turns from the field",
       [](TForm1 &f) { f.Edit2->setEditText("16384"); },
       {'g', 2, CR, LF},
       {{0x47, 0x02, 0x40, 0x00, 0x00, CR, LF}},
       [](TForm1 &f) { EXPECT_EQ(f.state.NumOfTurns, 16384); }},
      {"get turns keeps the low 16 bits",
       [](TForm1 &f) { f.Edit2->setEditText("70000"); },
       {'g', 2, CR, LF},
       {{0x47, 0x02, 0x11, 0x70, 0x00, CR, LF}},
       [](TForm1 &f) { EXPECT_EQ(f.state.NumOfTurns, 70000); }},
      {"get full scale from the field",
       [](TForm1 &f) { f.state.FullScaleCount = 5; },
       {'g', 3, CR, LF},
       {{0x47, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, CR, LF}},
       [](TForm1 &f) { EXPECT_EQ(f.state.FullScaleCount, 16777216); }},
      {"get full scale, hexadecimal text",
       [](TForm1 &f) { f.Edit3->setText("$FFFFFFFE"); },
       {'g', 3, CR, LF},
       {{0x47, 0x03, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, CR, LF}},
       [](TForm1 &f) { EXPECT_EQ(f.state.FullScaleCount, -2); }},
      {"get parameter 4",
       nothing,
       {'g', 4, CR, LF},
       {{0x47, 0x04, 0x10, 0x00, 0x00, CR, LF}},
       nothing},
      {"get device type",
       [](TForm1 &f) { f.state.DeviceType = 3; },
       {'g', 5, CR, LF},
       {{0x47, 0x05, 0x03, 0x00, CR, LF}},
       nothing},
      {"get programmed flag",
       [](TForm1 &f) { f.state.ProgrammedFlag = 1; },
       {'g', 6, CR, LF},
       {{0x47, 0x06, 0x01, 0x00, CR, LF}},
       nothing},
      {"empty turns field: no answer, next frame still handled",
       [](TForm1 &f) { f.Edit2->setEditText(""); },
       {'g', 2, CR, LF, 'g', 4, CR, LF},
       {{0x47, 0x04, 0x10, 0x00, 0x00, CR, LF}},
       [](TForm1 &f) { EXPECT_EQ(f.state.NumOfTurns, 4096); }},
      {"full-scale field not a number: no answer",
       [](TForm1 &f) { f.Edit3->setText("16 M"); },
       {'g', 3, CR, LF},
       {},
       [](TForm1 &f) { EXPECT_EQ(f.state.FullScaleCount, 16777216); }},
      {"set binary code",
       nothing,
       {'s', 1, 2, CR, LF},
       {{0x53, 0x01, 0x00, CR, LF}},
       [](TForm1 &f) {
         EXPECT_EQ(f.state.OutputMode, 2);
         EXPECT_TRUE(f.BinaryCode->isChecked());
         EXPECT_FALSE(f.GrayCode->isChecked());
       }},
      {"set Gray code",
       [](TForm1 &f) { f.BinaryCode->setChecked(true); },
       {'s', 1, 1, CR, LF},
       {{0x53, 0x01, 0x00, CR, LF}},
       [](TForm1 &f) {
         // The window starts with Gray checked, so this row checks Binary beforehand; otherwise
         // the button would prove nothing.
         EXPECT_EQ(f.state.OutputMode, 1);
         EXPECT_TRUE(f.GrayCode->isChecked());
       }},
      {"set unknown output code leaves the buttons",
       nothing,
       {'s', 1, 3, CR, LF},
       {{0x53, 0x01, 0x00, CR, LF}},
       [](TForm1 &f) {
         // Code 3 is stored and acknowledged but matches neither button, so the starting choice
         // stays.
         EXPECT_EQ(f.state.OutputMode, 3);
         EXPECT_TRUE(f.GrayCode->isChecked());
         EXPECT_FALSE(f.BinaryCode->isChecked());
       }},
      {"set output code is a signed byte",
       nothing,
       {'s', 1, 0xFF, CR, LF},
       {{0x53, 0x01, 0x00, CR, LF}},
       [](TForm1 &f) { EXPECT_EQ(f.state.OutputMode, -1); }},
      {"set turns, signed 16 bits",
       nothing,
       {'s', 2, 0x80, 0x00, CR, LF},
       {{0x53, 0x02, 0x00, CR, LF}},
       [](TForm1 &f) {
         // 0x8000 read as signed 16 bits is -32768, and the field shows the same signed number.
         EXPECT_EQ(f.state.NumOfTurns, -32768);
         EXPECT_EQ(f.Edit2->currentText(), "-32768");
       }},
      {"set turns",
       nothing,
       {'s', 2, 0x10, 0x00, CR, LF},
       {{0x53, 0x02, 0x00, CR, LF}},
       [](TForm1 &f) { EXPECT_EQ(f.Edit2->currentText(), "4096"); }},
      {"set full scale, unsigned 32 bits",
       nothing,
       {'s', 3, 0xFF, 0xFF, 0xFF, 0xFE, CR, LF},
       {{0x53, 0x03, 0x00, CR, LF}},
       [](TForm1 &f) {
         // The same 32 bits are seen in two ways: 0xFFFFFFFE is -2 in the signed state but
         // 4294967294 in the field.
         EXPECT_EQ(f.state.FullScaleCount, -2);
         EXPECT_EQ(f.Edit3->text(), "4294967294");
       }},
      {"set device type: ignored",
       nothing,
       {'s', 5, 2, CR, LF},
       {},
       [](TForm1 &f) { EXPECT_EQ(f.state.DeviceType, DeviceNone); }},
      {"set position: ignored",
       nothing,
       {'s', 9, 0, 0, 0, 7, CR, LF},
       {},
       [](TForm1 &f) { EXPECT_EQ(f.state.PositionCounter, 1); }},
  };
  for (const auto &row : rows) {
    // A new window per row keeps stored values, buttons and timers of one row from reaching the
    // next.
    Harness fresh;
    TForm1 &g = *fresh.form;
    fresh.port.open();
    g.Edit2->setEditText(QStringLiteral("4096"));
    row.before(g);
    fresh.reply(row.request);
    fresh.settle();
    EXPECT_EQ(fresh.writes(), row.answers) << row.name;
    {
      // The expectations inside check do not know their row, so the trace adds its name to their
      // failures.
      SCOPED_TRACE(row.name);
      row.check(g);
    }
    EXPECT_TRUE(fresh.dialogs.shown.empty()) << row.name;
    // Timer2 times the delayed speed switch; no row here sets a speed, so it has to stay stopped.
    EXPECT_FALSE(g.Timer2->enabled()) << row.name;
  }
}

TEST_F(Responder, PositionCounterCountsFromOneAndWraps16Bits) {
  // The answer carries the counter as it was before the increment: 1, 2, 3 go out and 4 is left.
  for (std::uint8_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(exchange({'g', 9, CR, LF}),
              std::vector<Bytes>({{0x47, 0x09, 0x00, n, 0x00, CR, LF}}));
  }
  EXPECT_EQ(f.state.PositionCounter, 4);
  // 65536 is 0x10000, whose low 16 bits are zero. Only the answer wraps; the counter itself goes
  // on to 65537.
  f.state.PositionCounter = 65536;
  EXPECT_EQ(exchange({'g', 9, CR, LF}),
            std::vector<Bytes>({{0x47, 0x09, 0x00, 0x00, 0x00, CR, LF}}));
  EXPECT_EQ(f.state.PositionCounter, 65537);
  // INT32_MAX ends in 0xFFFF, and the next value is expected to be INT32_MIN. A plain signed
  // addition would be undefined behaviour at this point.
  f.state.PositionCounter = INT32_MAX;
  EXPECT_EQ(exchange({'g', 9, CR, LF}),
            std::vector<Bytes>({{0x47, 0x09, 0xFF, 0xFF, 0x00, CR, LF}}));
  EXPECT_EQ(f.state.PositionCounter, INT32_MIN);
}

struct SpeedCodeRow {
  std::uint8_t code;
  std::int32_t setting; // the port's speed 500 ms later
  const char *text;
};

// Every speed code: acknowledged at the old speed, shown at once, switched 500 ms later.
TEST(ResponderTable, SpeedCodesAreAcknowledgedThenSwitchedAfterHalfASecond) {
  // Code 0 selects brCustom although the text still says 9600, and the codes tried above 12 fall
  // back to br9600.
  const std::vector<SpeedCodeRow> rows = {
      {0, brCustom, "Connected at 9600 bps"},    {1, br110, "Connected at 110 bps"},
      {2, br300, "Connected at 300 bps"},        {3, br600, "Connected at 600 bps"},
      {4, br1200, "Connected at 1200 bps"},      {5, br2400, "Connected at 2400 bps"},
      {6, br4800, "Connected at 4800 bps"},      {7, br9600, "Connected at 9600 bps"},
      {8, br19200, "Connected at 19200 bps"},    {9, br38400, "Connected at 38400 bps"},
      {10, br57600, "Connected at 57600 bps"},   {11, br115200, "Connected at 115200 bps"},
      {12, br256000, "Connected at 256000 bps"}, {13, br9600, "Connected at 9600 bps"},
      {200, br9600, "Connected at 9600 bps"},
  };
  for (const auto &row : rows) {
    Harness fresh;
    TForm1 &g = *fresh.form;
    fresh.port.open();
    std::vector<std::int32_t> speedAtAnswer;
    // The hook runs during the write, so it captures the port speed at the moment the answer
    // leaves.
    fresh.port.farEnd = [&](const Bytes &) { speedAtAnswer.push_back(fresh.port.speed()); };
    fresh.reply({'s', 4, row.code, CR, LF});
    fresh.settle();
    // The unary plus turns the byte into an int, so a failure prints the code as a number and not
    // as a character.
    EXPECT_EQ(fresh.writes(), std::vector<Bytes>({{0x53, 0x04, 0x00, CR, LF}})) << +row.code;
    EXPECT_EQ(speedAtAnswer, std::vector<std::int32_t>{br9600}) << +row.code;
    EXPECT_EQ(g.Baud->text(), row.text) << +row.code;
    // The state takes the new setting at once while the port still runs at the old one; the two
    // differ until the timer fires.
    EXPECT_EQ(g.state.BaudRateIndex, row.setting) << +row.code;
    EXPECT_EQ(fresh.port.speed(), br9600) << +row.code;
    // 499 ms and then 1 ms pin the switch to exactly 500 ms: one millisecond earlier the old speed
    // must still hold.
    fresh.advance(499);
    EXPECT_EQ(fresh.port.speed(), br9600) << +row.code;
    fresh.advance(1);
    EXPECT_EQ(fresh.port.speed(), row.setting) << +row.code;
    EXPECT_FALSE(g.Timer2->enabled()) << +row.code;
    // The responder never guards its own answers, nor touches the program's requests.
    EXPECT_FALSE(g.ChangeBaudTimer->enabled()) << +row.code;
    // "15" is the text this field has when the window opens.
    EXPECT_EQ(g.Edit6->text(), "15") << +row.code;
    EXPECT_TRUE(fresh.dialogs.shown.empty()) << +row.code;
  }
}

// The second request replaces the target speed but does not restart the delay. The switch comes at
// 300 + 199 + 1 = 500 ms after the first request; a restarted timer would bring it at 800 ms.
TEST_F(Responder, FurtherSpeedRequestKeepsTheMomentOfTheSwitch) {
  exchange({'s', 4, 9, CR, LF});
  h.advance(300);
  exchange({'s', 4, 11, CR, LF});
  EXPECT_EQ(f.Baud->text(), "Connected at 115200 bps");
  h.advance(199);
  EXPECT_TRUE(h.port.speedChanges.empty());
  h.advance(1);
  EXPECT_EQ(h.port.speedChanges, std::vector<std::int32_t>{br115200});
  // Another second passes to show that the timer does not repeat and that the first requested
  // speed is not applied afterwards.
  h.advance(1000);
  EXPECT_EQ(h.port.speedChanges.size(), 1U);
}

TEST_F(Responder, RefusedAnswerEndsTheRequestAndReceptionGoesOn) {
  const QString baudBefore = f.Baud->text();
  bool refuse = true; // the port refuses the first answer (the fake records it all the same)
  h.port.farEnd = [&](const Bytes &) {
    // The exchange yields true once and clears the flag, so just the first write throws and the
    // second one succeeds.
    if (std::exchange(refuse, false)) {
      throw PortError("Write error");
    }
  };
  // Both requests arrive in one piece, so the second answer shows that the failed write did not
  // discard the rest of the input.
  EXPECT_EQ(
      exchange({'s', 4, 11, CR, LF, 'g', 9, CR, LF}),
      std::vector<Bytes>({{0x53, 0x04, 0x00, CR, LF}, {0x47, 0x09, 0x00, 0x01, 0x00, CR, LF}}));
  // The speed change depends on the acknowledgement going out: after a failed write the setting,
  // the timer and the text are all as before.
  EXPECT_EQ(f.state.BaudRateIndex, br9600);
  EXPECT_FALSE(f.Timer2->enabled());
  EXPECT_EQ(f.Baud->text(), baudBefore);
  // The counter moved from 1 to 2, so the position request was served exactly once.
  EXPECT_EQ(f.state.PositionCounter, 2);
  EXPECT_TRUE(h.dialogs.shown.empty());
}

} // namespace
