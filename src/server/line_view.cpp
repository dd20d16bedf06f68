#include "server/line_view.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDriver>
#include <QUrlQuery>

// Outside the namespace, as Qt's resource initialiser must be.
static void initWebResources() { Q_INIT_RESOURCE(web); }

namespace ssi::server {

using production::Record;

namespace {

constexpr int kLatestShown = 50;
constexpr int kExportLimit = 100000;
constexpr qsizetype kMaxSerial = 200;
// Behind notifications and file changes; also how soon a lost database is noticed and retried.
constexpr int kSqlitePollMs = 1000;
constexpr int kPostgresPollMs = 3000;
// Station states depend on the time as well as on the records.
constexpr qint64 kCacheMs = 10000;

Reply file(const QString &name, const QByteArray &type) {
  QFile f(QStringLiteral(":/web/") + name);
  if (!f.open(QIODevice::ReadOnly)) {
    return Reply::error(404, QStringLiteral("no such page"));
  }
  return Reply{200, type, f.readAll(), {}};
}

QJsonArray recordsJson(const std::vector<Record> &records) {
  QJsonArray out;
  for (const Record &r : records) {
    out.append(production::recordToJson(r));
  }
  return out;
}

QString query(const QHttpServerRequest &request, const char *key) {
  return request.query().queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
}

// A time given as ?key=, or the fallback when it is absent; nullopt when it is malformed.
std::optional<QDateTime> timeQuery(const QHttpServerRequest &request, const char *key,
                                   const QDateTime &fallback) {
  if (!request.query().hasQueryItem(QLatin1String(key))) {
    return fallback;
  }
  return production::parseSince(query(request, key));
}

QDateTime midnight(const QDateTime &t) { return QDateTime(t.toUTC().date(), QTime(0, 0), Qt::UTC); }

} // namespace

LineView::LineView(std::unique_ptr<LineRecords> records, HttpService &http,
                   LineViewSettings settings)
    : records_(std::move(records)), http_(http), settings_(std::move(settings)) {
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
  http_.get(QStringLiteral("/api/summary"), [this](const auto &r) { return summary(r); });
  http_.get(QStringLiteral("/api/history"), [this](const auto &r) { return history(r); });
  http_.get(QStringLiteral("/api/export.csv"), [this](const auto &r) { return exportCsv(r); });
  http_.stream(QLatin1String(kEvents),
               [this] { return HttpService::event("status", statusData()); });
  QString error;
  lastId_ = records_->lastId(error).value_or(0);
  watch();
}

LineView::~LineView() = default;

void LineView::watch() {
  const bool pg = records_->target().kind == production::RecordTarget::Kind::Postgres;
  if (pg) {
    QSqlDriver *driver = records_->driver();
    if (driver != nullptr &&
        driver->subscribeToNotification(QLatin1String(production::kRecordsChannel))) {
      connect(driver, &QSqlDriver::notification, this, &LineView::refresh, Qt::UniqueConnection);
    }
  } else {
    const QString path = records_->target().path;
    files_.addPath(path);
    // A journal beside the file comes and goes with each commit.
    files_.addPath(QFileInfo(path).absolutePath());
    connect(&files_, &QFileSystemWatcher::fileChanged, this, &LineView::refresh,
            Qt::UniqueConnection);
    connect(&files_, &QFileSystemWatcher::directoryChanged, this, &LineView::refresh,
            Qt::UniqueConnection);
  }
  poll_.setInterval(settings_.pollMs > 0 ? settings_.pollMs
                                         : (pg ? kPostgresPollMs : kSqlitePollMs));
  connect(&poll_, &QTimer::timeout, this, &LineView::refresh, Qt::UniqueConnection);
  poll_.start();
}

QByteArray LineView::statusData() const {
  QJsonObject o{{QStringLiteral("reachable"), unreachableSince_.isNull()}};
  if (!unreachableSince_.isNull()) {
    o.insert(QStringLiteral("since"), utcText(unreachableSince_));
    o.insert(QStringLiteral("why"), unreachableWhy_);
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

void LineView::lost(const QString &error) {
  if (unreachableSince_.isNull()) {
    unreachableSince_ = settings_.now();
    unreachableWhy_ = error;
    http_.send(QLatin1String(kEvents), "status", statusData());
  }
}

void LineView::refresh() {
  QString error;
  if (!unreachableSince_.isNull()) {
    if (!records_->reconnect(error)) {
      return;
    }
    unreachableSince_ = QDateTime();
    if (records_->target().kind == production::RecordTarget::Kind::Postgres) {
      watch(); // a new session listens afresh
    }
    http_.send(QLatin1String(kEvents), "status", statusData());
  }
  qint64 last = lastId_;
  const auto added = records_->added(lastId_, &last, error);
  if (!added) {
    lost(error);
    return;
  }
  if (added->empty()) {
    return;
  }
  lastId_ = last;
  cache_.clear();
  const QJsonObject message{{QStringLiteral("records"), recordsJson(*added)}};
  http_.send(QLatin1String(kEvents), "records",
             QJsonDocument(message).toJson(QJsonDocument::Compact));
}

Reply LineView::unreachableReply(const QString &error) {
  lost(error);
  QJsonObject o{{QStringLiteral("error"), QStringLiteral("records database not reachable")},
                {QStringLiteral("why"), unreachableWhy_}};
  o.insert(QStringLiteral("unreachable_since"), utcText(unreachableSince_));
  return Reply::json(o, 503);
}

Reply LineView::summary(const QHttpServerRequest &request) {
  const QDateTime now = settings_.now();
  const auto from = timeQuery(request, "from", midnight(now));
  const auto to = timeQuery(request, "to", now.addDays(1));
  const auto day = timeQuery(request, "day", from.value_or(now));
  if (!from || !to || !day) {
    return Reply::error(400, QStringLiteral("from, to and day take a date such as 2026-12-15 or "
                                            "2026-12-15T08:30:00+01:00"));
  }
  if (!unreachableSince_.isNull()) {
    return unreachableReply(unreachableWhy_);
  }
  if (cacheTime_.isNull() || cacheTime_.msecsTo(now) > kCacheMs || cacheTime_ > now) {
    cache_.clear();
    cacheTime_ = now;
  }
  const QString key = utcText(*from) + utcText(*to) + utcText(*day);
  if (const auto hit = cache_.constFind(key); hit != cache_.constEnd()) {
    return Reply::json(*hit);
  }
  const TimeRange range{*from, *to};
  QString error;
  const auto stations = records_->stations(*day, error);
  const auto yields = stations ? records_->yields(range, error) : std::nullopt;
  const auto hourly = yields ? records_->hourly(range, error) : std::nullopt;
  const auto failures = hourly ? records_->failures(range, error) : std::nullopt;
  const auto latest = failures ? records_->latest(range, kLatestShown, error) : std::nullopt;
  if (!latest) {
    return unreachableReply(error);
  }
  QJsonArray tiles;
  for (const auto &s : *stations) {
    const qint64 silentMinutes = s.last.time.secsTo(now) / 60;
    const bool heard = silentMinutes < settings_.quietMinutes;
    tiles.append(QJsonObject{
        {QStringLiteral("station"), s.last.station},
        {QStringLiteral("host"), s.last.host},
        {QStringLiteral("state"), heard ? QStringLiteral("recording") : QStringLiteral("silent")},
        {QStringLiteral("silent_minutes"), silentMinutes},
        {QStringLiteral("last_time"), utcText(s.last.time)},
        {QStringLiteral("last_result"), QLatin1String(production::resultText(s.last.result))},
        {QStringLiteral("last_serial"), s.last.serial},
        {QStringLiteral("last_detail"), s.last.detail},
        {QStringLiteral("today"), s.today},
        {QStringLiteral("today_verified"), s.todayVerified},
    });
  }
  QJsonArray hours;
  for (const auto &h : *hourly) {
    hours.append(QJsonObject{{QStringLiteral("hour"), h.hour + QStringLiteral(":00:00.000Z")},
                             {QStringLiteral("attempts"), h.attempts},
                             {QStringLiteral("verified"), h.verified}});
  }
  QJsonArray causes;
  for (const auto &f : *failures) {
    causes.append(QJsonObject{{QStringLiteral("result"), f.result},
                              {QStringLiteral("detail"), f.detail},
                              {QStringLiteral("count"), f.count}});
  }
  const QJsonObject out{
      {QStringLiteral("now"), utcText(now)},
      {QStringLiteral("from"), utcText(*from)},
      {QStringLiteral("to"), utcText(*to)},
      {QStringLiteral("quiet_minutes"), settings_.quietMinutes},
      {QStringLiteral("stations"), tiles},
      {QStringLiteral("yields"), QJsonObject{{QStringLiteral("units"), yields->units},
                                             {QStringLiteral("first_pass"), yields->firstPass},
                                             {QStringLiteral("final"), yields->final}}},
      {QStringLiteral("hourly"), hours},
      {QStringLiteral("failures"), causes},
      {QStringLiteral("latest"), recordsJson(*latest)},
  };
  cache_.insert(key, out);
  return Reply::json(out);
}

Reply LineView::history(const QHttpServerRequest &request) {
  const QString serial = query(request, "serial");
  if (serial.isEmpty() || serial.size() > kMaxSerial) {
    return Reply::error(400, QStringLiteral("serial takes a serial number of 1 to %1 characters")
                                 .arg(kMaxSerial));
  }
  if (!unreachableSince_.isNull()) {
    return unreachableReply(unreachableWhy_);
  }
  QString error;
  const auto rows = records_->history(serial, error);
  if (!rows) {
    return unreachableReply(error);
  }
  return Reply::json(QJsonObject{{QStringLiteral("serial"), serial},
                                 {QStringLiteral("attempts"), recordsJson(*rows)}});
}

Reply LineView::exportCsv(const QHttpServerRequest &request) {
  const QDateTime now = settings_.now();
  const QString serial = query(request, "serial");
  const auto from = timeQuery(request, "from", midnight(now));
  const auto to = timeQuery(request, "to", now.addDays(1));
  if (!from || !to || serial.size() > kMaxSerial) {
    return Reply::error(400, QStringLiteral("from and to take a date, serial at most %1 "
                                            "characters")
                                 .arg(kMaxSerial));
  }
  QString error;
  auto rows = serial.isEmpty() ? records_->latest(TimeRange{*from, *to}, kExportLimit, error)
                               : records_->history(serial, error);
  if (!rows) {
    return unreachableReply(error);
  }
  if (serial.isEmpty()) { // a spreadsheet reads oldest first
    std::reverse(rows->begin(), rows->end());
  }
  Reply r{200, "text/csv; charset=utf-8", production::recordsToCsv(*rows).toUtf8(), {}};
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"ssi-records.csv\"");
  return r;
}

} // namespace ssi::server
