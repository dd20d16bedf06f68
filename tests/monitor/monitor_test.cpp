// The communication log and the position plot: the speed fitted through readings, the log's
// batching and cap, what both windows hold after the program has talked to the encoder model, and
// how they go with the main window.
#include "monitor/log_window.h"
#include "monitor/monitor.h"
#include "monitor/plot_view.h"
#include "monitor/plot_window.h"
#include "monitor/shaft_speed.h"
#include "support/encoder_far_end.h"
#include "support/harness.h"

#include <QFile>
#include <QFileInfo>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTreeView>

#include <gtest/gtest.h>

#include <QChart>
#include <QChartView>
#include <QValueAxis>
#include <QXYSeries>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>

using namespace ssi;
using namespace ssi::test;

namespace {

// --- speed fitted through readings

struct SpeedCase {
  const char *name;
  PositionReading previous, current;
  PositionScale scale;
  std::optional<double> rpm;
};

// With no least span, two readings give the slope between them: the stepping round the scale.
TEST(ShaftSpeed, FromTwoReadings) {
  const PositionScale single{4096, 4096};
  const PositionScale multi{16777216, 4096};
  const std::vector<SpeedCase> cases = {
      {"a quarter turn in 250 ms", {0, 1000}, {250, 2024}, single, 60.0},
      {"backwards", {0, 2024}, {250, 1000}, single, -60.0},
      {"forwards through 0 at full scale", {0, 4000}, {100, 100}, single, 196.0 * 600 / 4096},
      {"backwards through 0", {0, 100}, {100, 4000}, single, -196.0 * 600 / 4096},
      {"multiturn wrap", {0, 16777000}, {10, 300}, multi, 516.0 * 6000 / 4096},
      {"a missed reading doubles the time, not the speed", {0, 0}, {40, 2048}, multi, 750.0},
      {"still", {0, 77}, {10, 77}, single, 0.0},
      {"position beyond the scale taken modulo it",
       {0, 4096 + 10},
       {100, 20},
       single,
       10.0 * 600 / 4096},
      {"no time between", {5, 1}, {5, 2}, single, std::nullopt},
      {"time going back", {10, 1}, {5, 2}, single, std::nullopt},
      {"a gap of a stopped reading", {0, 1}, {kMaxReadingGapMs + 1, 2}, single, std::nullopt},
      {"scale unknown", {0, 1}, {10, 2}, {0, 0}, std::nullopt},
  };
  for (const SpeedCase &c : cases) {
    SCOPED_TRACE(c.name);
    SpeedFit fit(kSpeedWindowMs, 0);
    fit.add(c.previous, c.scale);
    const auto rpm = fit.add(c.current, c.scale);
    ASSERT_EQ(rpm.has_value(), c.rpm.has_value());
    if (rpm) {
      EXPECT_NEAR(*rpm, *c.rpm, 1e-9);
    }
  }
}

// Readings taken every periodMs (the request's timer late by up to a millisecond), each timed
// when its answer comes, a few milliseconds later give or take jitterMs; now and then an answer
// is taken 20 ms late (a loaded machine), which also holds back the next request.
std::vector<PositionReading> jitteredReadings(double rpm, PositionScale scale, double periodMs,
                                              double jitterMs, int count) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> late(0, 1);
  std::uniform_real_distribution<double> jitter(-jitterMs, jitterMs);
  std::vector<PositionReading> out;
  double heldBackMs = 0;
  for (int i = 0; i < count; ++i) {
    const double takenMs = i * periodMs + heldBackMs + late(random);
    const double counts = std::round(rpm / 60000.0 * scale.countsPerTurn * takenMs);
    const double full = scale.fullScale;
    const auto position = static_cast<std::uint32_t>(counts - std::floor(counts / full) * full);
    const double stallMs = i % 97 == 50 ? 20 : 0;
    out.push_back({takenMs + 3 + jitter(random) + stallMs, position});
    heldBackMs += stallMs;
  }
  return out;
}

TEST(ShaftSpeed, ConstantSpeedStaysWithinOnePercentThoughTheTimesJitter) {
  struct Case {
    const char *name;
    double rpm;
    PositionScale scale;
    double periodMs, jitterMs;
  };
  const std::vector<Case> cases = {
      {"45 turns/min at 115200 bit/s", 45, {4096, 4096}, 11.1, 1.0},
      {"backwards through 0, 9600 bit/s", -45, {16777216, 4096}, 27.5, 2.0},
      {"600 turns/min, many wraps", 600, {8192, 8192}, 11.1, 1.0},
      {"slow multiturn 26-bit", 3, {67108864, 16384}, 16.8, 1.5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto readings = jitteredReadings(c.rpm, c.scale, c.periodMs, c.jitterMs, 1000);
    SpeedFit fit;
    int speeds = 0;
    double worstTwoPoint = 0; // what the speed of consecutive readings would have been
    for (std::size_t i = 0; i < readings.size(); ++i) {
      if (const auto rpm = fit.add(readings[i], c.scale)) {
        ++speeds;
        EXPECT_NEAR(*rpm, c.rpm, std::abs(c.rpm) * 0.01) << "reading " << i;
      }
      if (i > 0) {
        SpeedFit two(kSpeedWindowMs, 0);
        two.add(readings[i - 1], c.scale);
        const double rpm = two.add(readings[i], c.scale).value_or(c.rpm);
        worstTwoPoint = std::max(worstTwoPoint, std::abs(rpm - c.rpm) / std::abs(c.rpm));
      }
    }
    // A speed for every reading once they cover the least span.
    EXPECT_GE(speeds, static_cast<int>(readings.size() - 2) -
                          static_cast<int>(kSpeedLeastSpanMs / c.periodMs));
    EXPECT_GT(worstTwoPoint, 0.05); // the jitter is there to be evened out
  }
}

TEST(ShaftSpeed, FollowsAChangeAndStartsAfreshAfterAGap) {
  const PositionScale scale{6000, 6000}; // 60 turns/min is 60 counts in 10 ms
  SpeedFit fit;
  std::uint32_t position = 0;
  double t = 0;
  std::optional<double> rpm;
  const auto turn = [&](std::uint32_t rpmNow, double forMs) {
    for (const double end = t + forMs; t < end;) {
      t += 10;
      position = (position + rpmNow) % scale.fullScale;
      rpm = fit.add({t, position}, scale);
    }
  };
  turn(60, kSpeedLeastSpanMs); // readings at 10 ms to 400 ms cover 390 ms
  EXPECT_FALSE(rpm) << "too short a span yet";
  turn(60, 10);
  EXPECT_DOUBLE_EQ(rpm.value_or(0), 60.0);
  turn(120, kSpeedWindowMs);
  EXPECT_DOUBLE_EQ(rpm.value_or(0), 120.0) << "the window holds only the new speed";

  t += kMaxReadingGapMs + 1; // Stop, then Start much later
  turn(120, 10);
  EXPECT_FALSE(rpm);
  turn(120, kSpeedLeastSpanMs);
  EXPECT_DOUBLE_EQ(rpm.value_or(0), 120.0);
}

// --- log model: batching and cap

LogRow positionAnswer(std::int64_t timeUs, std::uint32_t position, bool cyclic = false) {
  const Frame f = buildGetLongResp(ParamPosition, position);
  return LogRow::frame(timeUs, false, f.data(), f.size, cyclic);
}

TEST(LogModel, RowsEnterInOneInsertionPerFlush) {
  LogModel model;
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  for (int i = 0; i < 250; ++i) {
    model.append(positionAnswer(i, static_cast<std::uint32_t>(i)));
  }
  EXPECT_EQ(model.rowCount(), 0);
  EXPECT_EQ(inserted.count(), 0);
  model.flush();
  EXPECT_EQ(model.rowCount(), 250);
  ASSERT_EQ(inserted.count(), 1);
  EXPECT_EQ(inserted[0][1].toInt(), 0);
  EXPECT_EQ(inserted[0][2].toInt(), 249);
  EXPECT_EQ(model.index(249, LogModel::MeaningColumn).data().toString(), "position = 249");
  model.flush();
  EXPECT_EQ(inserted.count(), 1); // nothing waiting, nothing said
}

TEST(LogModel, KeepsTheLastHundredThousandRows) {
  LogModel model;
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  const int total = 100000 + 37;
  for (int i = 0; i < total; ++i) {
    model.append(positionAnswer(i, static_cast<std::uint32_t>(i)));
    if (i == 99990 || i == 100010) {
      model.flush();
    }
  }
  model.flush();
  EXPECT_EQ(model.keptRows(), 100000u);
  EXPECT_EQ(model.rowCount(), 100000);
  EXPECT_EQ(model.shownRow(0).timeUs, 37);
  EXPECT_EQ(model.shownRow(99999).timeUs, total - 1);
  EXPECT_EQ(removed.count(), 2); // one removal per flush that went past the cap

  // A burst longer than the cap keeps its own last rows only.
  LogModel small(3);
  small.append(positionAnswer(1, 1));
  small.flush();
  for (int i = 10; i < 15; ++i) {
    small.append(positionAnswer(i, 0));
  }
  small.flush();
  ASSERT_EQ(small.rowCount(), 3);
  EXPECT_EQ(small.shownRow(0).timeUs, 12);
  EXPECT_EQ(small.shownRow(2).timeUs, 14);
}

TEST(LogModel, CyclicPositionFramesHiddenUntilAsked) {
  LogModel model(4);
  const Frame request = buildGetParameter(ParamDeviceType);
  model.append(LogRow::frame(1000, true, request.data(), request.size, true));
  model.append(positionAnswer(2000, 5, true));
  model.append(positionAnswer(3000, 6, false));
  const std::uint8_t junk[] = {0x78, 0x79, CR, LF};
  model.append(LogRow::dropped(4000, DropReason::Junk, junk, sizeof junk));
  model.flush();
  ASSERT_EQ(model.rowCount(), 3);
  EXPECT_EQ(model.index(0, LogModel::MeaningColumn).data().toString(), "get device type");
  EXPECT_EQ(model.index(0, LogModel::DirectionColumn).data().toString(), "sent");
  EXPECT_EQ(model.index(1, LogModel::MeaningColumn).data().toString(), "position = 6");
  EXPECT_EQ(model.index(2, LogModel::MeaningColumn).data().toString(), "junk dropped");
  EXPECT_EQ(model.index(2, LogModel::BytesColumn).data().toString(), "78 79 0D 0A");
  EXPECT_EQ(model.index(2, LogModel::TimeColumn).data().toString(), "4.0");

  model.setShown(LogKind::CyclicPosition, true);
  ASSERT_EQ(model.rowCount(), 4);
  EXPECT_EQ(model.index(1, LogModel::MeaningColumn).data().toString(), "position = 5");
  // The cap counts every row kept, shown or not: the oldest goes.
  model.setShown(LogKind::Get, false);
  model.append(positionAnswer(5000, 7, true));
  model.flush();
  EXPECT_EQ(model.keptRows(), 4u);
  EXPECT_EQ(model.rowCount(), 4);
  EXPECT_EQ(model.index(3, LogModel::MeaningColumn).data().toString(), "position = 7");
}

// --- the windows on the program talking to the encoder model

class Monitored : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    settingsDir = new QTemporaryDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir->path());
  }
  static void TearDownTestSuite() {
    delete settingsDir;
    settingsDir = nullptr;
  }

  explicit Monitored(sim::EncoderConfig config = turning()) : encoder(h, config) {}

  static sim::EncoderConfig turning() {
    sim::EncoderConfig c = sim::defaultConfig(DeviceSingleturn);
    c.rpm = 45; // 3072 counts a second
    c.latencyMs = 5;
    return c;
  }

  void connectAndRead() {
    f.Button_Open->click();
    h.advance(1000);
    f.Button_Read->click();
    h.advance(1000);
  }

  QAction *viewAction(const char *name) {
    return monitor.viewMenu()->findChild<QAction *>(QString::fromLatin1(name));
  }

  // Opens the plot, reads cyclically every 20 ms for a while and stops.
  PlotWindow &plotAfterReading(std::int64_t ms) {
    viewAction("PositionPlot")->trigger();
    connectAndRead();
    f.Edit6->setText("20");
    f.Button4->click();
    h.advance(ms);
    f.Button4->click();
    h.advance(100);
    return *monitor.plotWindow();
  }

  static inline QTemporaryDir *settingsDir = nullptr;
  Harness h;
  TForm1 &f = *h.form;
  EncoderFarEnd encoder;
  Monitor monitor{f, h.clock, [this](LinkObserver *o) { f.setLinkObserver(o); },
                  [this] { return h.clock.now() * 1000; }};
};

TEST_F(Monitored, ViewMenuStandsBetweenFileAndHelp) {
  QStringList titles;
  for (QAction *a : f.menuBar()->actions()) {
    titles << a->text().remove('&');
  }
  EXPECT_EQ(titles, QStringList({"File", "View", "Help"}));
  EXPECT_EQ(viewAction("CommunicationLog")->text(), "Communication Log");
  EXPECT_EQ(viewAction("PositionPlot")->text(), "Position Plot");
  EXPECT_EQ(monitor.logWindow(), nullptr); // nothing is built before it is asked for
}

TEST_F(Monitored, TheManualNamesEveryItemOfTheFileAndViewMenus) {
  QFile file(QStringLiteral(SSI_MANUAL));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  const QString manual = QString::fromUtf8(file.readAll()).replace("&hellip;", "…");
  int items = 0;
  for (QAction *menu : f.menuBar()->actions()) {
    const QString title = menu->text().remove('&');
    if (title != "File" && title != "View") {
      continue;
    }
    EXPECT_TRUE(manual.contains("The " + title + " menu")) << title.toStdString();
    for (QAction *item : menu->menu()->actions()) {
      if (!item->isSeparator()) {
        ++items;
        EXPECT_TRUE(manual.contains("<b>" + item->text().remove('&') + "</b>"))
            << item->text().toStdString();
      }
    }
  }
  EXPECT_EQ(items, 5);
}

TEST_F(Monitored, LogShowsTheConversationInBatches) {
  viewAction("CommunicationLog")->trigger();
  LogWindow &log = *monitor.logWindow();
  ASSERT_TRUE(log.isVisible());
  connectAndRead();
  h.advance(log.updateTimer().interval());
  LogModel &m = log.model();
  ASSERT_GE(m.rowCount(), 2);
  EXPECT_EQ(m.index(0, LogModel::MeaningColumn).data().toString(), "get device type");
  EXPECT_EQ(m.index(0, LogModel::BytesColumn).data().toString(), "67 05 0D 0A");
  EXPECT_EQ(m.index(0, LogModel::TimeColumn).data().toString(), "0.0");
  EXPECT_EQ(m.index(1, LogModel::MeaningColumn).data().toString(),
            "device type = 1 (Singleturn SSI)");
  EXPECT_EQ(m.index(1, LogModel::DirectionColumn).data().toString(), "received");
  EXPECT_EQ(m.index(1, LogModel::TimeColumn).data().toString(), "5.0");

  // Frames of a cyclic reading: the first, a period after the last update, is taken at once; its
  // answer, sooner than that, waits for the next frame or the timer; they land together,
  // position frames hidden.
  const int before = m.rowCount();
  f.Edit6->setText("20");
  f.Button4->click();
  h.settle();
  EXPECT_EQ(m.waitingRows(), 0u);
  EXPECT_FALSE(log.updateTimer().enabled());
  h.advance(turning().latencyMs);
  EXPECT_TRUE(log.updateTimer().enabled());
  EXPECT_EQ(m.waitingRows(), 1u);
  QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
  h.advance(1000);
  EXPECT_EQ(m.rowCount(), before);
  EXPECT_GE(m.keptRows(), static_cast<std::size_t>(before) + 78); // 25 ms cycles, two frames each
  EXPECT_EQ(inserted.count(), 0);
  log.findChild<QCheckBox *>("ShowCyclicPosition")->setChecked(true);
  EXPECT_EQ(static_cast<std::size_t>(m.rowCount()), m.keptRows());
  f.Button4->click();
  h.advance(100);

  // Junk on the line shows as such.
  h.reply({0x78, 0x79, CR, LF});
  h.advance(log.updateTimer().interval());
  EXPECT_EQ(m.index(m.rowCount() - 1, LogModel::MeaningColumn).data().toString(), "junk dropped");
  EXPECT_FALSE(log.updateTimer().enabled()); // nothing waits: no wake-ups

  QTemporaryDir dir;
  const QString path = dir.filePath("log.txt");
  ASSERT_TRUE(log.saveTo(path));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  const QStringList lines = QTextStream(&file).readAll().split('\n', Qt::SkipEmptyParts);
  EXPECT_EQ(lines.size(), m.rowCount());
  EXPECT_EQ(lines.first().simplified(), "0.0 sent 67 05 0D 0A get device type");
}

// Frames from the connect on are in the log however late it is opened, and while it is closed.
TEST_F(Monitored, LogKeepsTheConversationWhileItsWindowIsClosed) {
  connectAndRead();
  EXPECT_EQ(monitor.logWindow(), nullptr);
  viewAction("CommunicationLog")->trigger();
  LogWindow &log = *monitor.logWindow();
  LogModel &m = log.model();
  ASSERT_GE(m.rowCount(), 2);
  EXPECT_EQ(m.index(0, LogModel::MeaningColumn).data().toString(), "get device type");
  EXPECT_EQ(m.index(0, LogModel::TimeColumn).data().toString(), "0.0");
  EXPECT_EQ(m.index(1, LogModel::DirectionColumn).data().toString(), "received");
  EXPECT_EQ(m.waitingRows(), 0u);

  log.close();
  const int before = m.rowCount();
  h.reply({0x78, 0x79, CR, LF});
  h.settle();
  viewAction("CommunicationLog")->trigger();
  EXPECT_EQ(m.rowCount(), before + 1);
  EXPECT_EQ(m.index(m.rowCount() - 1, LogModel::MeaningColumn).data().toString(), "junk dropped");

  // Paused, it takes nothing, open or not.
  log.findChild<QPushButton *>("Pause")->setChecked(true);
  log.close();
  h.reply({0x78, 0x79, CR, LF});
  h.settle();
  viewAction("CommunicationLog")->trigger();
  EXPECT_EQ(m.rowCount(), before + 1);
}

TEST_F(Monitored, LogFollowsTheNewestRowUntilTheUserScrollsUp) {
  viewAction("CommunicationLog")->trigger();
  LogWindow &log = *monitor.logWindow();
  log.findChild<QCheckBox *>("ShowCyclicPosition")->setChecked(true);
  QScrollBar *scroll = log.view()->verticalScrollBar();
  connectAndRead();
  f.Edit6->setText("20");
  f.Button4->click();
  // The view lays out new rows on a zero timer of its own: run it as the event loop would.
  auto layOut = [] { QCoreApplication::processEvents(); };
  auto atBottom = [&] {
    h.advance(300);
    layOut();
    return scroll->value() == scroll->maximum();
  };
  EXPECT_TRUE(atBottom());
  EXPECT_TRUE(atBottom());
  ASSERT_GT(scroll->maximum(), 0); // more rows than the view shows

  // Scrolled up, the view stays where the user put it while rows come in below.
  scroll->triggerAction(QAbstractSlider::SliderPageStepSub);
  const int left = scroll->value();
  const int max = scroll->maximum();
  h.advance(300);
  layOut();
  EXPECT_EQ(scroll->value(), left);
  EXPECT_GT(scroll->maximum(), max);
  EXPECT_FALSE(log.following());

  // Back at the bottom it follows again, also through a change of filter.
  scroll->triggerAction(QAbstractSlider::SliderToMaximum);
  EXPECT_TRUE(atBottom());
  auto *cyclic = log.findChild<QCheckBox *>("ShowCyclicPosition");
  cyclic->setChecked(false);
  EXPECT_TRUE(atBottom());
  cyclic->setChecked(true);
  EXPECT_TRUE(atBottom());

  // Opened again on rows that came while it was closed, it shows the newest.
  log.close();
  h.advance(500);
  viewAction("CommunicationLog")->trigger();
  EXPECT_TRUE(atBottom());
  f.Button4->click();
  h.advance(100);
}

// Save dialogs and their failure boxes are the main window's own seams, so a test answers them.
TEST_F(Monitored, SavingAsksThroughTheWindowsFileDialogs) {
  viewAction("CommunicationLog")->trigger();
  viewAction("PositionPlot")->trigger();
  connectAndRead();
  h.advance(monitor.logWindow()->updateTimer().interval());
  QTemporaryDir dir;
  struct Case {
    QWidget *window;
    const char *button;
    const char *caption;
    const char *file;
  };
  for (const Case &c : {Case{monitor.logWindow(), "SaveAs", "Save As", "log.txt"},
                        Case{monitor.plotWindow(), "SaveImage", "Save Image", "plot.png"},
                        Case{monitor.plotWindow(), "ExportCsv", "Export CSV", "plot.csv"}}) {
    SCOPED_TRACE(c.button);
    auto *button = c.window->findChild<QPushButton *>(c.button);
    ASSERT_NE(button, nullptr);
    h.files.chosen = dir.filePath(c.file);
    button->click();
    ASSERT_FALSE(h.files.requests.empty());
    EXPECT_TRUE(h.files.requests.back().save);
    EXPECT_EQ(h.files.requests.back().caption, c.caption);
    EXPECT_TRUE(QFileInfo(h.files.chosen).size() > 0);

    h.files.chosen = dir.filePath("missing/folder/file");
    h.dialogs.shown.clear();
    button->click();
    ASSERT_EQ(h.dialogs.shown.size(), 1u);
    EXPECT_EQ(h.dialogs.shown[0].text, "Cannot write " + h.files.chosen + ".");
    EXPECT_EQ(h.dialogs.shown[0].caption, c.window->windowTitle());
  }
}

TEST_F(Monitored, PlotShowsTheReadingsOfTheLastTenSeconds) {
  viewAction("PositionPlot")->trigger();
  PlotWindow &plot = *monitor.plotWindow();
  connectAndRead();
  std::vector<std::int64_t> requests; // when each position request went out
  h.port.farEnd = [this, &requests, toModel = h.port.farEnd](const Bytes &written) {
    if (written == Bytes{'g', ParamPosition, CR, LF}) {
      requests.push_back(h.clock.now());
    }
    toModel(written);
  };
  f.Edit6->setText("20");
  f.Button4->click();
  h.advance(12000);
  f.Button4->click();
  h.advance(100);

  const QList<QPointF> positions = plot.shownPositions();
  const QList<QPointF> speeds = plot.shownSpeeds();
  const auto [lo, hi] = plot.shownTimeRange();
  EXPECT_DOUBLE_EQ(hi - lo, 10.0);
  // answer time (ms) -> the model's position when the request came, latencyMs before
  std::map<std::int64_t, std::uint32_t> readings;
  for (std::int64_t t : requests) {
    const std::int64_t answered = t + turning().latencyMs;
    if (answered >= lo * 1000 && answered <= hi * 1000) {
      readings[answered] = encoder.model.positionAt(t);
    }
  }
  ASSERT_GT(readings.size(), 350u); // 10 s of 25 ms cycles, less the last part of a step
  EXPECT_GE(readings.rbegin()->first, (hi - 1.0) * 1000); // the axis moves on in steps of 1 s

  // Each point shown is a reading at the time its answer came, with the model's position when
  // the request came. The steady ramps between wraps need no more than their ends: the reading
  // on each side of every wrap is drawn, and the last reading.
  std::set<std::int64_t> shownTimes;
  for (const QPointF &p : positions) {
    const auto at = readings.find(std::llround(p.x() * 1000));
    ASSERT_NE(at, readings.end()) << p.x();
    EXPECT_EQ(p.y(), at->second);
    shownTimes.insert(at->first);
  }
  EXPECT_GE(positions.first().x(), lo);
  int wraps = 0;
  for (auto it = std::next(readings.begin()); it != readings.end(); ++it) {
    if (it->second < std::prev(it)->second) {
      ++wraps;
      EXPECT_EQ(shownTimes.count(std::prev(it)->first), 1u) << "before the wrap at " << it->first;
      EXPECT_EQ(shownTimes.count(it->first), 1u) << "after the wrap at " << it->first;
    }
  }
  EXPECT_GE(wraps, 7); // 45 turns/min for 10 s
  EXPECT_EQ(shownTimes.count(readings.rbegin()->first), 1u);
  // The shaft turns at 45 turns/min through many wraps at full scale: the speed line runs level
  // from its first fitted reading to the last.
  ASSERT_GE(speeds.size(), 2);
  for (const QPointF &s : speeds) {
    EXPECT_NEAR(s.y(), 45.0, 0.45);
  }
  EXPECT_LT(speeds.first().x(), lo + 1.5);
  EXPECT_EQ(std::llround(speeds.last().x() * 1000), readings.rbegin()->first);
  QStringList legend;
  for (const QAbstractSeries *series : plot.chart()->series()) {
    legend << series->name();
  }
  EXPECT_EQ(legend,
            QStringList({"Position (counts)", "Speed (turns/min, fitted over the last 1 s)"}));

  // Round ticks: each value axis runs between whole multiples of a step of 1, 2 or 5 times a
  // power of ten; the time axis's ticks sit on whole multiples of 2 s.
  for (QAbstractAxis *axis : plot.chart()->axes(Qt::Vertical)) {
    const auto *values = qobject_cast<QValueAxis *>(axis);
    ASSERT_NE(values, nullptr);
    SCOPED_TRACE(values->titleText().toStdString());
    const double step = (values->max() - values->min()) / (values->tickCount() - 1);
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step)));
    EXPECT_TRUE(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 ||
                std::abs(mantissa - 5) < 1e-9)
        << step;
    EXPECT_NEAR(values->min() / step, std::round(values->min() / step), 1e-9);
  }
  const auto *time = qobject_cast<QValueAxis *>(plot.chart()->axes(Qt::Horizontal).value(0));
  ASSERT_NE(time, nullptr);
  EXPECT_EQ(time->tickType(), QValueAxis::TicksDynamic);
  EXPECT_EQ(time->tickAnchor(), 0.0);
  EXPECT_EQ(time->tickInterval(), 2.0);
  EXPECT_FALSE(plot.redrawTimer().enabled());

  // The export holds every reading of the range shown.
  QTemporaryDir dir;
  const QString path = dir.filePath("plot.csv");
  ASSERT_TRUE(plot.exportCsv(path));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
  const QStringList lines = QTextStream(&file).readAll().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(static_cast<std::size_t>(lines.size()), readings.size() + 1);
  EXPECT_EQ(lines[0], "time_s,position,speed_rpm");
  const auto &[t0, p0] = *readings.begin();
  EXPECT_TRUE(
      lines[1].startsWith(QString::number(t0 / 1000.0, 'f', 3) + ',' + QString::number(p0) + ','))
      << lines[1].toStdString();
}

// The axes' one-pixel lines are drawn with pens of width 0, which must give the very pixels the
// theme's pens of width 1 give.
TEST_F(Monitored, PlotLinesLookAsTheThemeDrawsThem) {
  PlotWindow &plot = plotAfterReading(3000);
  auto *view = plot.findChild<QChartView *>("PlotView");
  ASSERT_NE(view, nullptr);
  const QImage hairlines = view->grab().toImage();

  int widened = 0;
  const auto widen = [&](QPen pen, auto set) {
    if (pen.widthF() == 0) {
      pen.setWidth(1);
      set(pen);
      ++widened;
    }
  };
  for (QAbstractAxis *axis : plot.chart()->axes()) {
    widen(axis->linePen(), [axis](const QPen &p) { axis->setLinePen(p); });
    widen(axis->gridLinePen(), [axis](const QPen &p) { axis->setGridLinePen(p); });
  }
  EXPECT_EQ(widened, 6); // the line and the grid of each of the three axes
  const QImage theme = view->grab().toImage();
  ASSERT_EQ(hairlines.size(), theme.size());
  EXPECT_TRUE(hairlines == theme);
}

// The picture under the lines: the view shows what a plain chart view shows, after readings and
// after each kind of change to what the picture holds, and draws the picture again only then.
TEST_F(Monitored, PlotPictureUnderTheLinesLooksAsThePlainView) {
  viewAction("PositionPlot")->trigger();
  PlotWindow &plot = *monitor.plotWindow();
  auto *view = plot.findChild<PlotView *>("PlotView");
  ASSERT_NE(view, nullptr);
  const auto layeredAndPlain = [view] {
    const QImage layered = view->grab().toImage();
    view->setLayered(false);
    const QImage plain = view->grab().toImage();
    view->setLayered(true);
    view->grab(); // the picture again, for the next change to make stale
    return std::pair(layered, plain);
  };
  connectAndRead();
  f.Edit6->setText("20");
  f.Button4->click();
  h.advance(3000); // the axes have found the curve and the speed
  const QImage before = view->grab().toImage();
  const int renders = view->layerRenders();
  h.advance(500); // new points on both lines, the same axes
  {
    const QImage layered = view->grab().toImage();
    EXPECT_EQ(view->layerRenders(), renders);
    const QImage plain = layeredAndPlain().second;
    EXPECT_TRUE(layered == plain);
    EXPECT_FALSE(layered == before) << "the lines were drawn from the picture";
  }

  struct Change {
    const char *what;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"time axis moved on", [this] { h.advance(8000); }},
      {"span", [&plot] { plot.findChild<QSpinBox *>("Span")->setValue(5); }},
      {"grid pens",
       [&plot] {
         for (QAbstractAxis *axis : plot.chart()->axes()) {
           axis->setGridLinePen(QPen(Qt::red, 0));
         }
       }},
      {"size", [&plot] { plot.resize(plot.width() - 60, plot.height() + 40); }},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.what);
    const int rendersBefore = view->layerRenders();
    c.make();
    h.advance(plot.redrawTimer().interval());
    const auto [layered, plain] = layeredAndPlain();
    EXPECT_GT(view->layerRenders(), rendersBefore);
    ASSERT_EQ(layered.size(), plain.size());
    EXPECT_TRUE(layered == plain);
  }
  f.Button4->click();
}

// A shaft turning one way: while the plot fills, the position axis is set a few times, not at
// every few readings, and always holds the curve on round ticks.
class MonitoredRamp : public Monitored {
protected:
  MonitoredRamp() : Monitored(multiturn()) {}
  static sim::EncoderConfig multiturn() {
    sim::EncoderConfig c = sim::defaultConfig(DeviceMultiturn24);
    c.rpm = 600;
    c.latencyMs = 5;
    return c;
  }
};

TEST_F(MonitoredRamp, PositionAxisIsSetAFewTimesWhileThePlotFills) {
  viewAction("PositionPlot")->trigger();
  PlotWindow &plot = *monitor.plotWindow();
  connectAndRead();
  auto *axis = qobject_cast<QValueAxis *>(plot.chart()->axes(Qt::Vertical).value(0));
  ASSERT_NE(axis, nullptr);
  ASSERT_EQ(axis->titleText(), "Position (counts)");
  int changes = 0;
  QObject::connect(axis, &QValueAxis::rangeChanged, axis, [&changes] { ++changes; });
  f.Edit6->setText("20");
  f.Button4->click();
  for (int step = 0; step < 40; ++step) { // 10 s, the whole time axis
    h.advance(250);
    const QList<QPointF> shown = plot.shownPositions();
    ASSERT_FALSE(shown.isEmpty());
    const auto [lo, hi] = std::minmax_element(shown.begin(), shown.end(),
                                              [](QPointF a, QPointF b) { return a.y() < b.y(); });
    EXPECT_GE(lo->y(), axis->min()) << step;
    EXPECT_LE(hi->y(), axis->max()) << step;
  }
  f.Button4->click();
  EXPECT_GE(changes, 1);
  EXPECT_LE(changes, 4);
  const double tick = (axis->max() - axis->min()) / (axis->tickCount() - 1);
  EXPECT_NEAR(axis->min() / tick, std::round(axis->min() / tick), 1e-9);
}

// A redraw with nothing new for a line leaves it alone: each replacement lays the line out again.
TEST_F(Monitored, PlotReplacesOnlyTheLinesThatChanged) {
  viewAction("PositionPlot")->trigger();
  PlotWindow &plot = *monitor.plotWindow();
  connectAndRead();
  f.Button3->click();
  h.advance(100);
  f.Button3->click();
  h.advance(100);
  h.advance(plot.redrawTimer().interval());
  const auto series = plot.chart()->series();
  ASSERT_EQ(series.size(), 2);
  QSignalSpy positions(static_cast<QXYSeries *>(series[0]), &QXYSeries::pointsReplaced);
  QSignalSpy speeds(static_cast<QXYSeries *>(series[1]), &QXYSeries::pointsReplaced);
  const QList<QPointF> shown = plot.shownPositions();
  ASSERT_EQ(shown.size(), 2);

  plot.findChild<QSpinBox *>("Span")->setValue(11); // redraws: same points, a wider time axis
  h.advance(plot.redrawTimer().interval());
  EXPECT_EQ(positions.count(), 0);
  EXPECT_EQ(speeds.count(), 0);
  EXPECT_EQ(plot.shownPositions(), shown);

  f.Button3->click(); // a new reading: the position line now ends at it
  h.advance(100);
  h.advance(plot.redrawTimer().interval());
  EXPECT_EQ(positions.count(), 1);
  EXPECT_GT(plot.shownPositions().last().x(), shown.last().x());
}

// The lines are thinned for the scale they are drawn at: a zoom, even with the readout stopped,
// draws every reading again.
TEST_F(Monitored, PlotZoomedInShowsEveryReading) {
  PlotWindow &plot = plotAfterReading(3000);
  const qsizetype thinned = plot.shownPositions().size();

  plot.chart()->zoomIn(plot.chart()->plotArea().adjusted(0, 0, -1, 0)); // every reading inside
  h.advance(plot.redrawTimer().interval());
  EXPECT_GT(plot.shownPositions().size(), 100); // 3 s of 25 ms cycles
  EXPECT_GT(plot.shownPositions().size(), 10 * thinned);
}

TEST_F(Monitored, PausedPlotKeepsItsPicture) {
  viewAction("PositionPlot")->trigger();
  PlotWindow &plot = *monitor.plotWindow();
  connectAndRead();
  f.Button3->click();
  h.advance(100);
  h.advance(plot.redrawTimer().interval());
  ASSERT_EQ(plot.shownPositions().size(), 1);
  plot.findChild<QPushButton *>("Pause")->setChecked(true);
  f.Button3->click();
  h.advance(100);
  h.advance(plot.redrawTimer().interval());
  EXPECT_EQ(plot.shownPositions().size(), 1);
}

TEST_F(Monitored, WindowsCloseWithTheMainWindowAndRememberTheirSize) {
  viewAction("CommunicationLog")->trigger();
  viewAction("PositionPlot")->trigger();
  LogWindow *log = monitor.logWindow();
  PlotWindow *plot = monitor.plotWindow();
  ASSERT_TRUE(log->isVisible());
  ASSERT_TRUE(plot->isVisible());
  EXPECT_TRUE(f.isVisible());
  log->resize(900, 500);
  plot->resize(800, 520);

  f.close();
  EXPECT_FALSE(log->isVisible());
  EXPECT_FALSE(plot->isVisible());

  // A later run opens them as they were left.
  Harness again;
  Monitor next(*again.form, again.clock, [](LinkObserver *) {});
  next.showLog();
  next.showPlot();
  EXPECT_EQ(next.logWindow()->size(), QSize(900, 500));
  EXPECT_EQ(next.plotWindow()->size(), QSize(800, 520));
}

} // namespace
