/*
 * Serves the line's page, its JSON and its CSV, and pushes new records to open pages. HTTP
 * handlers and timers run on the caller's loop, while questions run on the records' thread: a
 * handler parks its answer with wait(), asks, and the later callback hands the result to reply(),
 * unless the deadline answered first. Notifications, file changes and the poll lead to refresh()
 * and refreshStations(), which clear the cache and send events when they find something new. Any
 * failed read of records goes through lost(), after which refresh() reconnects before it asks
 * anything else.
 */
#include "server/line_view.h"

#include "platform/qt_timer.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDriver>
#include <QUrlQuery>

#include <map>

// Outside the namespace, as Qt's resource initialiser must be.
static void initWebResources() { Q_INIT_RESOURCE(web); }

namespace ssi::server {

using production::Record;

namespace {

// Bounds the latest records in one summary; the counts beside them still cover the whole range.
constexpr int kLatestShown = 50;
// Caps an export by range. The rows are fetched newest first, so beyond the cap it is the oldest
// that are left out; an export by serial has no such limit.
constexpr int kExportLimit = 100000;
// Longer serials are refused with a 400 before any question reaches the database.
constexpr qsizetype kMaxSerial = 200;
// Behind notifications and file changes; also how soon a lost database is noticed and retried.
constexpr int kSqlitePollMs = 1000;
constexpr int kPostgresPollMs = 3000;
// Station states depend on the time as well as on the records.
constexpr qint64 kCacheMs = 10000;
// A station not heard of for this long has no tile.
constexpr int kStationDays = 7;

Reply file(const QString &name, const QByteArray &type) {
  QFile f(QStringLiteral(":/web/") + name);
  if (!f.open(QIODevice::ReadOnly)) {
    return Reply::error(404, QStringLiteral("no such page"));
  }
  return Reply{200, type, f.readAll(), {}};
}

// Keeps the order it is given, which differs by caller: newest first for the summary's latest
// results, oldest first for a history and for the records event.
QJsonArray recordsJson(const std::vector<Record> &records) {
  QJsonArray out;
  for (const Record &r : records) {
    out.append(production::recordToJson(r));
  }
  return out;
}

// An absent key gives an empty string. Percent escapes are decoded, but a plus sign stays a plus,
// so an offset such as +01:00 survives whether or not it was escaped.
QString query(const QHttpServerRequest &request, const char *key) {
  return request.query().queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
}

// A time given as ?key=, or the fallback when it is absent; nullopt when it is malformed.
std::optional<QDateTime> timeQuery(const QHttpServerRequest &request, const char *key,
                                   const QDateTime &fallback) {
  // Only an absent key takes the fallback; a key given with an empty value still goes through
  // parseSince().
  if (!request.query().hasQueryItem(QLatin1String(key))) {
    return fallback;
  }
  return production::parseSince(query(request, key));
}

// The day begins at midnight UTC, not local time: 2026-12-15T00:30+01:00 is 2026-12-14T23:30 in
// UTC and so gives 2026-12-14T00:00.
QDateTime midnight(const QDateTime &t) { return QDateTime(t.toUTC().date(), QTime(0, 0), Qt::UTC); }

// A tile per station: what its records say, and what it says it is doing where a run keeps its
// state. Without one (records of an older ssi-cli) it is "recording" while its records come.
QJsonArray stationTiles(const std::vector<LineRecords::Station> &stations,
                        const std::vector<production::StationState> &states, const QDateTime &now,
                        int quietMinutes) {
  // Keyed by station name, so records and states of one station meet in one tile, and the tiles
  // come out in the same order each time.
  std::map<QString, QJsonObject> tiles;
  // States come newest first: a station's name on two computers shows the one heard last.
  std::map<QString, const production::StationState *> newest;
  // try_emplace keeps the first entry for a name and ignores later ones, so this relies on the
  // order of states. The pointers are into that vector, which outlives the map.
  for (const auto &st : states) {
    newest.try_emplace(st.station, &st);
  }
  for (const auto &s : stations) {
    // Whole minutes, rounded down: with quietMinutes at 10, a record 599 s old gives 9 and is
    // "recording", one 600 s old gives 10 and is "silent".
    const qint64 silentMinutes = s.last.time.secsTo(now) / 60;
    tiles[s.last.station] = QJsonObject{
        {QStringLiteral("station"), s.last.station},
        {QStringLiteral("host"), s.last.host},
        {QStringLiteral("state"),
         silentMinutes < quietMinutes ? QStringLiteral("recording") : QStringLiteral("silent")},
        {QStringLiteral("silent_minutes"), silentMinutes},
        {QStringLiteral("last_time"), utcText(s.last.time)},
        {QStringLiteral("last_result"), QLatin1String(production::resultText(s.last.result))},
        {QStringLiteral("last_serial"), s.last.serial},
        {QStringLiteral("last_detail"), s.last.detail},
        {QStringLiteral("today"), s.today},
        {QStringLiteral("today_verified"), s.todayVerified},
    };
  }
  // Runs after the records' pass because it overwrites: host, state and silent_minutes now come
  // from the station's own state, while the last_ fields and today's counts stay as the records
  // gave them.
  for (const auto &[name, st] : newest) {
    QJsonObject &tile = tiles[name];
    if (tile.isEmpty()) { // no record yet
      // Such a tile has no last_ fields at all, so a reader of the JSON must allow for their
      // absence.
      tile = QJsonObject{{QStringLiteral("station"), name},
                         {QStringLiteral("today"), 0},
                         {QStringLiteral("today_verified"), 0}};
    }
    // Counted from when the station was last heard, not from its last record: an idle station that
    // still reports is not silent.
    const qint64 silentMinutes = st->heard.secsTo(now) / 60;
    // A stopped station says nothing more, and is stopped rather than silent.
    const bool stopped = st->what == production::StationState::What::Stopped;
    tile.insert(QStringLiteral("host"), st->host);
    tile.insert(QStringLiteral("run"), st->run);
    tile.insert(QStringLiteral("state"), !stopped && silentMinutes >= quietMinutes
                                             ? QStringLiteral("silent")
                                             : QLatin1String(production::stateName(st->what)));
    tile.insert(QStringLiteral("silent_minutes"), silentMinutes);
    tile.insert(QStringLiteral("state_since"), utcText(st->since));
    tile.insert(QStringLiteral("heard"), utcText(st->heard));
  }
  QJsonArray out;
  for (const auto &[name, tile] : tiles) {
    out.append(tile);
  }
  return out;
}

// Records a question read on the records' thread, or why not.
struct RowsAnswer {
  // Empty optional means the read failed and error says why; an empty vector is a good answer with
  // no records.
  std::optional<std::vector<Record>> rows;
  QString error;
};

} // namespace

// What the database answered for one set of figures, on its thread.
struct LineView::Figures {
  // The time of the request, not of the answer, so silence is measured from the moment the page
  // asked.
  QDateTime now;
  QDateTime from;
  QDateTime to;
  // These are filled in the order declared, each only if the one before succeeded. A value in
  // latest therefore means that all from stations to latest are present; only states may be
  // missing on its own.
  std::optional<std::vector<LineRecords::Station>> stations;
  std::optional<LineRecords::Yields> yields;
  std::optional<std::vector<LineRecords::Hour>> hourly;
  std::optional<std::vector<LineRecords::Failure>> failures;
  std::optional<std::vector<Record>> latest;
  std::optional<std::vector<production::StationState>> states;
  QString error;
};

// target_ is declared before db_, so it is copied while records still owns the database; moving it
// after db_ would read through an emptied pointer.
LineView::LineView(std::unique_ptr<LineDatabase> records, HttpService &http,
                   LineViewSettings settings)
    : http_(http), settings_(std::move(settings)), target_(records->target()),
      db_(std::move(records)) {
  if (settings_.timers == nullptr) {
    ownTimers_ = std::make_unique<QtTimerFactory>();
  }
  timers_ = settings_.timers != nullptr ? settings_.timers : ownTimers_.get();
  initWebResources();
  http_.get(QStringLiteral("/"), [](const auto &) {
    return file(QStringLiteral("index.html"), "text/html; charset=utf-8");
  });
  http_.get(QStringLiteral("/line.js"),
            [](const auto &) { return file(QStringLiteral("line.js"), "text/javascript"); });
  http_.get(QStringLiteral("/line.css"),
            [](const auto &) { return file(QStringLiteral("line.css"), "text/css"); });
  // Browsers ask for it unbidden; nothing, rather than a 404 in their console.
  http_.get(QStringLiteral("/favicon.ico"), [](const auto &) { return Reply{204, {}, {}, {}}; });
  http_.getLater(QStringLiteral("/api/summary"),
                 [this](const auto &r, const Answer &a) { summary(r, a); });
  http_.getLater(QStringLiteral("/api/history"),
                 [this](const auto &r, const Answer &a) { history(r, a); });
  http_.getLater(QStringLiteral("/api/export.csv"),
                 [this](const auto &r, const Answer &a) { exportCsv(r, a); });
  // A callback rather than a ready event, so the status is that of the moment it is called.
  http_.stream(QLatin1String(kEvents),
               [this] { return HttpService::event("status", statusData()); });
  struct First {
    std::optional<qint64> last;
    std::optional<QString> mark;
    QString error;
  };
  // Shared by both callbacks: the first fills it on the records' thread, the second reads it on
  // this one afterwards.
  auto first = std::make_shared<First>();
  ask(
      [first](LineRecords &r) {
        // The connection may have been made without connecting, in which case this first question
        // does it.
        if (!r.isOpen() && !r.reconnect(first->error)) {
          return;
        }
        first->last = r.lastId(first->error);
        first->mark = r.stationsMark(first->error);
      },
      [this, first] {
        // Until this is set, refresh() and refreshStations() return at once; a look starting from
        // the initial id of 0 would announce old records as new.
        started_ = true;
        lastId_ = first->last.value_or(0);
        stationsMark_ = first->mark.value_or(QString());
        // Only a failure to read the newest id counts as a lost database. A failed mark is kept as
        // empty, and the page works without it.
        if (!first->last) {
          lost(first->error);
        }
      });
  watch();
}

LineView::~LineView() = default;

void LineView::watch() {
  const bool pg = target_.kind == production::RecordTarget::Kind::Postgres;
  if (pg) {
    // The subscription is renewed by LineDatabase on each reconnect, so refresh() need not call
    // this again.
    db_->listen([this](const QString &channel) { notified(channel); });
  } else {
    const QString path = target_.path;
    files_.addPath(path);
    // A journal beside the file comes and goes with each commit.
    files_.addPath(QFileInfo(path).absolutePath());
    // One commit may raise several of these signals; while a look is in flight, further ones are
    // dropped.
    connect(&files_, &QFileSystemWatcher::fileChanged, this, &LineView::refresh);
    connect(&files_, &QFileSystemWatcher::directoryChanged, this, &LineView::refresh);
    connect(&files_, &QFileSystemWatcher::fileChanged, this, &LineView::refreshStations);
    connect(&files_, &QFileSystemWatcher::directoryChanged, this, &LineView::refreshStations);
  }
  // Zero and negative settings both take the default for the kind of database.
  poll_.setInterval(settings_.pollMs > 0 ? settings_.pollMs
                                         : (pg ? kPostgresPollMs : kSqlitePollMs));
  connect(&poll_, &QTimer::timeout, this, &LineView::refresh);
  connect(&poll_, &QTimer::timeout, this, &LineView::refreshStations);
  poll_.start();
}

// Every channel but the stations' one is taken to mean new records.
void LineView::notified(const QString &channel) {
  if (channel == QLatin1String(production::kStationsChannel)) {
    refreshStations();
  } else {
    refresh();
  }
}

int LineView::wait(Answer answer) {
  // Timers that reply() set aside are destroyed here, as a new request comes in, when none of
  // their handlers is running.
  spent_.clear();
  const int id = nextWaiter_++;
  std::shared_ptr<Timer> deadline = timers_->createTimer();
  deadline->setInterval(settings_.answerMs);
  // The handler holds the id rather than the waiter, so it stays harmless once the waiter is gone.
  // The question itself is not cancelled; its late answer finds no waiter in reply() but can still
  // fill the cache.
  deadline->setHandler([this, id] {
    overdue_ = true;
    reply(id, silentReply());
  });
  deadline->setEnabled(true);
  waiting_.emplace(id, Waiter{std::move(answer), std::move(deadline)});
  return id;
}

// Tells of slowness, not loss: nothing here marks the database unreachable. The division is by
// 1000.0 so that 2500 ms reads as 2.5 s.
Reply LineView::silentReply() const {
  return Reply::json(
      QJsonObject{{QStringLiteral("error"), QStringLiteral("records database does not answer")},
                  {QStringLiteral("why"),
                   QStringLiteral("no answer within %1 s").arg(settings_.answerMs / 1000.0)}},
      503);
}

void LineView::ask(std::function<void(LineRecords &)> question, std::function<void()> answered) {
  db_->ask(std::move(question), [this, answered = std::move(answered)] {
    // Any answer, even a failed one, shows that the records' thread is no longer stuck, so new
    // requests may queue again.
    overdue_ = false;
    answered();
  });
}

void LineView::reply(int waiter, const Reply &r) {
  const auto it = waiting_.find(waiter);
  if (it == waiting_.end()) {
    return; // told already that the database does not answer
  }
  // Taken out of the map before answering, so each request is answered once, whichever of the
  // deadline and the database comes first.
  Waiter w = std::move(it->second);
  waiting_.erase(it);
  // This may run inside the deadline's own handler.
  w.deadline->setEnabled(false);
  // Destroying the timer here could destroy the handler that is calling this function, so it is
  // kept until the next wait().
  spent_.push_back(std::move(w.deadline));
  w.answer(r);
}

// Raising the epoch also covers figures still in flight: asked at epoch 4 and answered at epoch 5,
// they go to their waiters but are not cached.
void LineView::clearCache() {
  cache_.clear();
  ++cacheEpoch_;
}

void LineView::refreshStations() {
  if (!started_ || markAsked_ || !unreachableSince_.isNull()) {
    return; // refresh() connects again first
  }
  markAsked_ = true;
  struct Mark {
    std::optional<QString> mark;
    QString error;
  };
  auto out = std::make_shared<Mark>();
  ask([out](LineRecords &r) { out->mark = r.stationsMark(out->error); },
      [this, out] {
        markAsked_ = false;
        // A lost database is refresh()'s to find; this may only be a table it may not
        // read.
        if (!out->mark || *out->mark == stationsMark_) {
          return;
        }
        // Stored before the event goes out, so the same change is announced once.
        stationsMark_ = *out->mark;
        clearCache();
        // The event carries no states, only word that some changed. The cache is cleared first, so
        // that a summary asked for in response is not served from old figures.
        http_.send(QLatin1String(kEvents), "stations", "{}");
      });
}

QByteArray LineView::statusData() const {
  QJsonObject o{{QStringLiteral("reachable"), unreachableSince_.isNull()}};
  if (!unreachableSince_.isNull()) {
    o.insert(QStringLiteral("since"), utcText(unreachableSince_));
    o.insert(QStringLiteral("why"), unreachableWhy_);
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Only the first failure sets the time and reason and tells the pages; later ones change nothing
// until refresh() has reconnected.
void LineView::lost(const QString &error) {
  if (unreachableSince_.isNull()) {
    unreachableSince_ = settings_.now();
    unreachableWhy_ = error;
    http_.send(QLatin1String(kEvents), "status", statusData());
  }
}

// A call made while a look is in flight is dropped, not remembered; whatever it would have found
// is left to the next poll or signal.
void LineView::refresh() {
  // One look at a time: a database that does not answer gets no queue of them.
  if (!started_ || refreshing_) {
    return;
  }
  refreshing_ = true;
  if (!unreachableSince_.isNull()) {
    db_->reconnect([this](const QString &error) {
      refreshing_ = false;
      if (!error.isEmpty()) {
        // The loss stays recorded with its first reason, and the next poll tries again.
        return;
      }
      unreachableSince_ = QDateTime();
      http_.send(QLatin1String(kEvents), "status", statusData());
      // Both flags are cleared by now, so this call takes the other path and fetches what was
      // added after lastId_ while the database was away.
      refresh();
    });
    return;
  }
  struct Added {
    qint64 last = 0;
    std::optional<std::vector<Record>> rows;
    QString error;
  };
  auto out = std::make_shared<Added>();
  // Starts at the current id and is moved on by added(): from 41, with rows 42 and 43 read, it
  // becomes 43 and the next look asks after that.
  out->last = lastId_;
  ask([out,
       after = lastId_](LineRecords &r) { out->rows = r.added(after, &out->last, out->error); },
      [this, out] {
        refreshing_ = false;
        if (!out->rows) {
          lost(out->error);
          return;
        }
        // Leaves the cache alone, so polls that find nothing do not cost the pages their cached
        // figures.
        if (out->rows->empty()) {
          return;
        }
        lastId_ = out->last;
        clearCache();
        const QJsonObject message{{QStringLiteral("records"), recordsJson(*out->rows)}};
        http_.send(QLatin1String(kEvents), "records",
                   QJsonDocument(message).toJson(QJsonDocument::Compact));
      });
}

// Building this reply also records the loss, so later summaries and histories are refused without
// asking and the next refresh() reconnects. The reason given is the first one recorded, which may
// differ from error.
Reply LineView::unreachableReply(const QString &error) {
  lost(error);
  QJsonObject o{{QStringLiteral("error"), QStringLiteral("records database not reachable")},
                {QStringLiteral("why"), unreachableWhy_}};
  o.insert(QStringLiteral("unreachable_since"), utcText(unreachableSince_));
  return Reply::json(o, 503);
}

void LineView::summary(const QHttpServerRequest &request, Answer answer) {
  const QDateTime now = settings_.now();
  // All three times are parsed before any is used. The day defaults to from, and value_or() only
  // keeps that safe to evaluate when from is malformed, which the check below then rejects.
  const auto from = timeQuery(request, "from", midnight(now));
  const auto to = timeQuery(request, "to", now.addDays(1));
  const auto day = timeQuery(request, "day", from.value_or(now));
  if (!from || !to || !day) {
    return answer(Reply::error(400, QStringLiteral("from, to and day take a date such as "
                                                   "2026-12-15 or 2026-12-15T08:30:00+01:00")));
  }
  if (!unreachableSince_.isNull()) {
    return answer(unreachableReply(unreachableWhy_));
  }
  // The age is that of the whole cache, not of one entry: 10000 ms after the last clearing it
  // still serves, at 10001 ms it is emptied. The last test covers a clock set back, which would
  // otherwise keep old figures for long.
  if (cacheTime_.isNull() || cacheTime_.msecsTo(now) > kCacheMs || cacheTime_ > now) {
    clearCache();
    cacheTime_ = now;
  }
  // The times have a fixed width, so joining them without a separator cannot make two different
  // ranges share a key.
  const QString key = utcText(*from) + utcText(*to) + utcText(*day);
  if (const auto hit = cache_.constFind(key); hit != cache_.constEnd()) {
    return answer(Reply::json(*hit));
  }
  const auto asked = asking_.find(key);
  // While the database is stuck, a new range is refused at once, but a range already in flight may
  // still be joined, as that adds no question.
  if (overdue_ && asked == asking_.end()) {
    return answer(silentReply());
  }
  // The answer is moved away here, so nothing below may use it directly. wait() does not touch
  // asking_, so the iterator found above stays valid.
  const int waiter = wait(std::move(answer));
  if (asked != asking_.end()) {
    asked->push_back(waiter); // the figures in flight answer this page too
    return;
  }
  asking_[key].push_back(waiter);
  auto f = std::make_shared<Figures>();
  f->now = now;
  f->from = *from;
  f->to = *to;
  ask(
      [f, dayStart = *day](LineRecords &r) {
        const TimeRange range{f->from, f->to};
        // Each step runs only if the one before succeeded, so f->error keeps the reason of the
        // first failure and a broken connection is not asked five times.
        f->stations = r.stations(dayStart, f->error);
        f->yields = f->stations ? r.yields(range, f->error) : std::nullopt;
        f->hourly = f->yields ? r.hourly(range, f->error) : std::nullopt;
        f->failures = f->hourly ? r.failures(range, f->error) : std::nullopt;
        f->latest = f->failures ? r.latest(range, kLatestShown, f->error) : std::nullopt;
        if (f->latest) {
          // The records answered: a stations' table this role may not read (granted before
          // there was one) leaves the tiles to the records alone rather than the page blank.
          QString why;
          f->states = r.stationStates(dayStart.addDays(-kStationDays), why);
        }
      },
      [this, f, key, epoch = cacheEpoch_] {
        // Removes the entry whether or not the figures came, so the next request for this range
        // can ask afresh.
        const std::vector<int> waiters = asking_.take(key);
        if (!f->latest) {
          const Reply down = unreachableReply(f->error);
          for (const int w : waiters) {
            reply(w, down);
          }
          return;
        }
        const QJsonObject out = figuresJson(*f);
        // Waiters get the figures either way; they are kept only if no record, state change or
        // expiry has cleared the cache since they were asked.
        if (epoch == cacheEpoch_) {
          cache_.insert(key, out);
        }
        const Reply r = Reply::json(out);
        // Requests whose deadline has passed are still in this list; reply() skips them.
        for (const int w : waiters) {
          reply(w, r);
        }
      });
}

// Needs every part of the figures but states, since it dereferences them unchecked; summary()
// ensures this by testing latest first.
QJsonObject LineView::figuresJson(const Figures &f) const {
  const QJsonArray tiles =
      stationTiles(*f.stations, f.states.value_or(std::vector<production::StationState>{}), f.now,
                   settings_.quietMinutes);
  QJsonArray hours;
  for (const auto &h : *f.hourly) {
    // The database gives the hour alone, so "2026-12-15T08" becomes "2026-12-15T08:00:00.000Z", a
    // full time in UTC.
    hours.append(QJsonObject{{QStringLiteral("hour"), h.hour + QStringLiteral(":00:00.000Z")},
                             {QStringLiteral("attempts"), h.attempts},
                             {QStringLiteral("verified"), h.verified}});
  }
  QJsonArray causes;
  for (const auto &c : *f.failures) {
    causes.append(QJsonObject{{QStringLiteral("result"), c.result},
                              {QStringLiteral("detail"), c.detail},
                              {QStringLiteral("count"), c.count}});
  }
  return QJsonObject{
      {QStringLiteral("now"), utcText(f.now)},
      {QStringLiteral("from"), utcText(f.from)},
      {QStringLiteral("to"), utcText(f.to)},
      {QStringLiteral("quiet_minutes"), settings_.quietMinutes},
      {QStringLiteral("stations"), tiles},
      {QStringLiteral("yields"), QJsonObject{{QStringLiteral("units"), f.yields->units},
                                             {QStringLiteral("first_pass"), f.yields->firstPass},
                                             {QStringLiteral("final"), f.yields->final}}},
      {QStringLiteral("hourly"), hours},
      {QStringLiteral("failures"), causes},
      {QStringLiteral("latest"), recordsJson(*f.latest)},
  };
}

// Not cached or shared: each request puts its own question, so while the database is overdue it is
// refused rather than queued.
void LineView::history(const QHttpServerRequest &request, Answer answer) {
  const QString serial = query(request, "serial");
  if (serial.isEmpty() || serial.size() > kMaxSerial) {
    return answer(Reply::error(
        400, QStringLiteral("serial takes a serial number of 1 to %1 characters").arg(kMaxSerial)));
  }
  if (!unreachableSince_.isNull()) {
    return answer(unreachableReply(unreachableWhy_));
  }
  if (overdue_) {
    return answer(silentReply());
  }
  auto out = std::make_shared<RowsAnswer>();
  const int waiter = wait(std::move(answer));
  ask([out, serial](LineRecords &r) { out->rows = r.history(serial, out->error); },
      [this, out, waiter, serial] {
        if (!out->rows) {
          // The reply is built even if the request was already told of the timeout, so the loss is
          // still recorded.
          return reply(waiter, unreachableReply(out->error));
        }
        reply(waiter,
              Reply::json(QJsonObject{{QStringLiteral("serial"), serial},
                                      {QStringLiteral("attempts"), recordsJson(*out->rows)}}));
      });
}

// With a serial, the export is that unit's whole history and the range is not applied, though a
// malformed from or to is still refused.
void LineView::exportCsv(const QHttpServerRequest &request, Answer answer) {
  const QDateTime now = settings_.now();
  const QString serial = query(request, "serial");
  const auto from = timeQuery(request, "from", midnight(now));
  const auto to = timeQuery(request, "to", now.addDays(1));
  if (!from || !to || serial.size() > kMaxSerial) {
    return answer(Reply::error(400, QStringLiteral("from and to take a date, serial at most %1 "
                                                   "characters")
                                        .arg(kMaxSerial)));
  }
  if (overdue_) {
    return answer(silentReply());
  }
  auto out = std::make_shared<RowsAnswer>();
  const int waiter = wait(std::move(answer));
  ask(
      [out, serial, range = TimeRange{*from, *to}](LineRecords &r) {
        // A range without records gives an empty vector, not a failure, and is still sent as CSV.
        out->rows = serial.isEmpty() ? r.latest(range, kExportLimit, out->error)
                                     : r.history(serial, out->error);
        if (out->rows && serial.isEmpty()) { // a spreadsheet reads oldest first
          std::reverse(out->rows->begin(), out->rows->end());
        }
      },
      [this, out, waiter] {
        if (!out->rows) {
          return reply(waiter, unreachableReply(out->error));
        }
        Reply r{200, "text/csv; charset=utf-8", production::recordsToCsv(*out->rows).toUtf8(), {}};
        // Makes the browser save the answer under this name instead of showing it.
        r.headers.emplace_back("Content-Disposition", "attachment; filename=\"ssi-records.csv\"");
        reply(waiter, r);
      });
}

} // namespace ssi::server
