// The event loop's timer: a timer switched off never fires, even though its timerfd is left
// running; switching on again restarts the count, also when the timerfd keeps its old expiry; a
// timer left on fires every interval, and never again once switched off or while its handler
// still runs; an interval of 0 fires once a loop pass.
#include "platform/qt_timer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

std::unique_ptr<ssi::Timer> timer(int ms, int &fired) {
  auto t = ssi::QtTimerFactory().createTimer();
  t->setInterval(ms);
  t->setHandler([&fired] { ++fired; });
  return t;
}

TEST(QtTimer, SwitchedOffNeverFires) {
  int offFired = 0;
  int referenceFired = 0;
  auto off = timer(1, offFired);
  off->setEnabled(true);
  off->setEnabled(false);
  // Switched off after firing, and switched off while its expiry is already waiting.
  auto reference = timer(30, referenceFired);
  reference->setEnabled(true);
  auto again = timer(1, offFired);
  again->setHandler([&] {
    ++offFired;
    again->setEnabled(false);
  });
  again->setEnabled(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return referenceFired > 0; }, 5000));
  EXPECT_EQ(offFired, 1) << "only the first firing of the timer that switched itself off";
  EXPECT_FALSE(off->enabled());
}

TEST(QtTimer, SwitchingOnAgainRestartsTheCount) {
  int fired = 0;
  auto t = timer(40, fired);
  QElapsedTimer clock;
  clock.start();
  t->setEnabled(true);
  qint64 restartedAt = -1;
  qint64 firedAt = -1;
  t->setHandler([&] {
    firedAt = clock.elapsed();
    t->setEnabled(false);
  });
  int dummy = 0;
  auto restart = timer(20, dummy);
  restart->setHandler([&] {
    restart->setEnabled(false);
    t->setEnabled(false);
    t->setEnabled(true);
    restartedAt = clock.elapsed();
  });
  restart->setEnabled(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return firedAt >= 0; }, 5000));
  ASSERT_GE(restartedAt, 0);
  EXPECT_GE(firedAt, restartedAt + 40) << "a full interval after it was switched on again";
  // A new interval restarts a running timer.
  firedAt = -1;
  clock.restart();
  t->setEnabled(true);
  t->setInterval(60);
  ASSERT_TRUE(QTest::qWaitFor([&] { return firedAt >= 0; }, 5000));
  EXPECT_GE(firedAt, 60);
}

// A watchdog switched off and on again every 10 ms fires only a whole interval after the last
// time, however often its old expiry came and went meanwhile.
TEST(QtTimer, AWatchdogMovedOnFiresAnIntervalAfterTheLastRestart) {
  QElapsedTimer clock;
  clock.start();
  int dummy = 0;
  auto watchdog = timer(30, dummy);
  qint64 firedAt = -1;
  watchdog->setHandler([&] {
    firedAt = clock.elapsed();
    watchdog->setEnabled(false);
  });
  watchdog->setEnabled(true);
  int restarts = 0;
  qint64 lastRestartAt = 0;
  auto mover = timer(10, dummy);
  mover->setHandler([&] {
    watchdog->setEnabled(false);
    watchdog->setEnabled(true);
    lastRestartAt = clock.elapsed();
    if (++restarts == 8) {
      mover->setEnabled(false);
    }
  });
  mover->setEnabled(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return firedAt >= 0; }, 5000));
  EXPECT_EQ(restarts, 8) << "it fired while it was still being moved on";
  EXPECT_GE(firedAt, lastRestartAt + 30);
}

TEST(QtTimer, LeftOnItFiresEveryInterval) {
  QElapsedTimer clock;
  clock.start();
  std::vector<qint64> at;
  int dummy = 0;
  auto t = timer(15, dummy);
  t->setHandler([&] {
    at.push_back(clock.elapsed());
    if (at.size() == 4) {
      t->setEnabled(false);
    }
  });
  t->setEnabled(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return at.size() == 4; }, 5000));
  // On a grid from the start: never early, whatever a late firing did to the one before.
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_GE(at[i], static_cast<qint64>(15 * (i + 1))) << "firing " << i;
  }
  QCoreApplication::processEvents();
  EXPECT_EQ(at.size(), 4u);
}

// A timer left on runs on a timerfd that expires every period by itself: switched off from
// elsewhere it must not fire again, nor while its handler waits in a nested loop (a box).
TEST(QtTimer, LeftOnItStopsWhenSwitchedOffAndNeverRunsTwiceAtOnce) {
  QElapsedTimer clock;
  clock.start();
  int dummy = 0;
  auto t = timer(10, dummy);
  auto stopper = timer(3, dummy);
  std::vector<qint64> at;
  int depth = 0;
  int deepest = 0;
  t->setHandler([&] {
    deepest = std::max(deepest, ++depth);
    at.push_back(clock.elapsed());
    if (at.size() == 2) {
      QTest::qWait(35); // three periods in a nested loop
    }
    if (at.size() == 4) {
      stopper->setEnabled(true);
    }
    --depth;
  });
  stopper->setHandler([&] {
    stopper->setEnabled(false);
    t->setEnabled(false);
  });
  t->setEnabled(true);
  // A loop that runs each event as it comes (qWaitFor sleeps 10 ms between its passes).
  QEventLoop loop;
  auto reference = timer(120, dummy);
  reference->setHandler([&] { loop.quit(); });
  reference->setEnabled(true);
  loop.exec();
  EXPECT_EQ(deepest, 1) << "fired again inside its own handler";
  ASSERT_EQ(at.size(), 4u) << "fires after the nested loop, and not once switched off";
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_GE(at[i], static_cast<qint64>(10 * (i + 1))) << "firing " << i;
  }
  EXPECT_GE(at[2], at[1] + 35) << "the periods the handler overran are skipped";
}

TEST(QtTimer, ZeroIntervalFiresOnceALoopPass) {
  int fired = 0;
  auto t = timer(0, fired);
  t->setEnabled(true);
  EXPECT_EQ(fired, 0) << "never from inside setEnabled";
  for (int pass = 1; pass <= 3; ++pass) {
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, pass);
  }
  t->setEnabled(false);
  QCoreApplication::processEvents();
  EXPECT_EQ(fired, 3);

  // From a running timerfd to 0 and back: the old expiry is not taken for a firing.
  auto u = timer(1, fired);
  fired = 0;
  u->setEnabled(true);
  u->setInterval(0);
  u->setHandler([&] {
    ++fired;
    u->setEnabled(false);
  });
  int referenceFired = 0;
  auto reference = timer(20, referenceFired);
  reference->setEnabled(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return referenceFired > 0; }, 5000));
  EXPECT_EQ(fired, 1);
}

} // namespace
