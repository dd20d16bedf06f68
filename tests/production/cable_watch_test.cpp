// The cable watch over a fake port directory on the manual clock.
#include "production/cable_watch.h"
#include "support/manual_clock.h"
#include "support/printers.h"
#include "support/recording_dialogs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ssi::test {
namespace {

using production::CableWatch;

// Both handlers write one line stamped with the manual clock, such as "3000 + /dev/ttyUSB0", so a
// single comparison checks path, order and time. onPlugged answers with accept, which a test sets
// to false to play a cable that is not taken.
class Watched : public ::testing::Test {
protected:
  Watched() {
    watch.onPlugged = [this](const QString &path) {
      events.push_back(at() + " + " + path.toStdString());
      return accept;
    };
    watch.onRemoved = [this](const QString &path) {
      events.push_back(at() + " - " + path.toStdString());
    };
  }
  // The directory lists these cables from then on.
  void cablesAt(std::int64_t ms, const QStringList &paths) {
    clock.schedule(ms, [this, paths] { directory.cables = paths; });
  }
  [[nodiscard]] std::string at() const { return std::to_string(clock.now()); }

  ManualClock clock;
  FakePortDirectory directory;
  // Declared after directory and clock because it is built from both, and members are built in the
  // order of declaration.
  CableWatch watch{directory, clock};
  bool accept = true;
  std::vector<std::string> events;
};

TEST_F(Watched, EachCableIsReportedWithinASecondOfComingOrGoing) {
  directory.cables = QStringList{"/dev/ttyUSB1"};
  watch.start(); // what is there already is reported at once
  // Looks fall on whole seconds, so a change shows at the next one: 2500 at 3000, 3200 at 4000,
  // 4100 at 5000.
  cablesAt(2500, {"/dev/ttyUSB0", "/dev/ttyUSB1"});
  cablesAt(3200, {"/dev/ttyUSB0"});
  cablesAt(4100, {"/dev/ttyUSB0", "/dev/ttyUSB1"});
  cablesAt(6200, {});                               // pulled and...
  cablesAt(6800, {"/dev/ttyUSB0", "/dev/ttyUSB1"}); // ...plugged back between two looks
  clock.advance(8500);
  EXPECT_EQ(events, (std::vector<std::string>{"0 + /dev/ttyUSB1", "3000 + /dev/ttyUSB0",
                                              "4000 - /dev/ttyUSB1", "5000 + /dev/ttyUSB1"}));
  EXPECT_EQ(watch.cables(), (QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1"}));

  watch.stop();
  directory.cables = QStringList{};
  clock.advance(5000);
  EXPECT_EQ(events.size(), 4u) << "a stopped watch reports nothing";
}

TEST_F(Watched, ACableNotTakenIsOfferedAgainAndItsGoingIsNotReported) {
  accept = false;
  directory.cables = QStringList{"/dev/ttyUSB0"};
  watch.start();
  // The refused cable is offered again at 1000 and 2000; with accept true, the look at 3000 takes
  // it and later looks offer it no more.
  clock.advance(2000);
  accept = true;
  clock.advance(1000);
  EXPECT_EQ(events, (std::vector<std::string>{"0 + /dev/ttyUSB0", "1000 + /dev/ttyUSB0",
                                              "2000 + /dev/ttyUSB0", "3000 + /dev/ttyUSB0"}));
  EXPECT_EQ(watch.cables(), QStringList{"/dev/ttyUSB0"});

  events.clear();
  accept = false;
  directory.cables = QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1"};
  // The look at 4000 offers ttyUSB1 and is refused; by the look at 5000 it is gone.
  clock.advance(1000);
  directory.cables = QStringList{"/dev/ttyUSB0"};
  clock.advance(1000);
  EXPECT_EQ(events, (std::vector<std::string>{"4000 + /dev/ttyUSB1"}))
      << "only a cable that was taken is reported gone";

  // A handler that stops the watch ends the look it is called from.
  events.clear();
  accept = true;
  watch.onPlugged = [this](const QString &path) {
    events.push_back(at() + " + " + path.toStdString());
    watch.stop();
    return true;
  };
  directory.cables = QStringList{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"};
  // Looks would fall at 6000, 7000 and 8000. The stop inside the first leaves ttyUSB2 unoffered,
  // although the directory lists it, and the other two never come.
  clock.advance(3000);
  EXPECT_EQ(events, (std::vector<std::string>{"6000 + /dev/ttyUSB1"}));
}

} // namespace
} // namespace ssi::test
