// The line's web view: the page, its JSON (stations, yields, hourly counts, failures, latest
// results, a unit's history), CSV of what it shows, and a stream of server-sent events that
// tells every open page of each new record. New records are noticed from PostgreSQL's
// notifications or, for SQLite, from changes of the file, with a slow poll behind both.
#pragma once

#include "server/http_service.h"
#include "server/line_records.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace ssi::server {

struct LineViewSettings {
  int quietMinutes = 10; // a station with no record for this long is "not heard of"
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
  // How often the records are asked for new rows besides notifications and file changes, and a
  // lost database is tried again; 0: every second for SQLite, every 3 s for PostgreSQL.
  int pollMs = 0;
};

class LineView final : public QObject {
  Q_OBJECT
public:
  LineView(std::unique_ptr<LineRecords> records, HttpService &http, LineViewSettings settings);
  ~LineView() override;
  LineView(const LineView &) = delete;
  LineView &operator=(const LineView &) = delete;

  // Looks for new records now (what a notification or a change of the file does).
  void refresh();

  static constexpr const char *kEvents = "/api/events";

private:
  [[nodiscard]] Reply summary(const QHttpServerRequest &request);
  [[nodiscard]] Reply history(const QHttpServerRequest &request);
  [[nodiscard]] Reply exportCsv(const QHttpServerRequest &request);
  [[nodiscard]] Reply unreachableReply(const QString &error);
  void watch();
  void lost(const QString &error);
  [[nodiscard]] QByteArray statusData() const;

  std::unique_ptr<LineRecords> records_;
  HttpService &http_;
  LineViewSettings settings_;
  qint64 lastId_ = 0;
  // Since when the database does not answer; null while it does.
  QDateTime unreachableSince_;
  QString unreachableWhy_;
  // One answer per range until the next record: twenty pages cost the database one query each.
  QHash<QString, QJsonObject> cache_;
  QDateTime cacheTime_;
  QFileSystemWatcher files_;
  QTimer poll_;
};

} // namespace ssi::server
