// The line's web view: the page, its JSON (stations, yields, hourly counts, failures, latest
// results, a unit's history), CSV of what it shows, and a stream of server-sent events that
// tells every open page of each new record. New records are noticed from PostgreSQL's
// notifications or, for SQLite, from changes of the file, with a slow poll behind both.
#pragma once

#include "platform/timer.h"
#include "server/http_service.h"
#include "server/line_records.h"

#include <QDateTime>
#include <QFileSystemWatcher>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ssi::server {

struct LineViewSettings {
  int quietMinutes = 10; // a station with no record for this long is "not heard of"
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
  // How often the records are asked for new rows besides notifications and file changes, and a
  // lost database is tried again; 0: every second for SQLite, every 3 s for PostgreSQL.
  int pollMs = 0;
  // A request waits this long for the database, then is told it does not answer; the question
  // goes on, and its answer still serves those who ask after.
  int answerMs = 5000;
  TimerFactory *timers = nullptr; // for those deadlines; null: Qt's timers
};

class LineView final : public QObject {
  Q_OBJECT
public:
  LineView(std::unique_ptr<LineDatabase> records, HttpService &http, LineViewSettings settings);
  ~LineView() override;
  LineView(const LineView &) = delete;
  LineView &operator=(const LineView &) = delete;

  // Looks for new records now (what a notification or a change of the file does).
  void refresh();
  // Looks for changes of the stations' states now; every open page is told of one.
  void refreshStations();

  static constexpr const char *kEvents = "/api/events";

private:
  struct Waiter {
    Answer answer;
    std::shared_ptr<Timer> deadline;
  };
  struct Figures;

  void summary(const QHttpServerRequest &request, Answer answer);
  void history(const QHttpServerRequest &request, Answer answer);
  void exportCsv(const QHttpServerRequest &request, Answer answer);
  [[nodiscard]] Reply unreachableReply(const QString &error);
  [[nodiscard]] QJsonObject figuresJson(const Figures &f) const;
  // LineDatabase::ask, minding whether the database answers at all.
  void ask(std::function<void(LineRecords &)> question, std::function<void()> answered);
  [[nodiscard]] Reply silentReply() const;
  // Keeps answer until reply(), or until the database has not answered in time.
  [[nodiscard]] int wait(Answer answer);
  void reply(int waiter, const Reply &r);
  void clearCache();
  void watch();
  void notified(const QString &channel);
  void lost(const QString &error);
  [[nodiscard]] QByteArray statusData() const;

  HttpService &http_;
  LineViewSettings settings_;
  std::unique_ptr<TimerFactory> ownTimers_;
  TimerFactory *timers_;
  production::RecordTarget target_;
  bool started_ = false;    // the first question (the newest id) answered
  bool refreshing_ = false; // a look for new records is in flight
  bool markAsked_ = false;  // a look at the stations' states is in flight
  // A request was told the database does not answer, and nothing came since: the next are told
  // at once rather than queued behind the stuck question.
  bool overdue_ = false;
  qint64 lastId_ = 0;
  QString stationsMark_;
  // Since when the database does not answer; null while it does.
  QDateTime unreachableSince_;
  QString unreachableWhy_;
  // One answer per range until the next record: twenty pages cost the database one query each.
  QHash<QString, QJsonObject> cache_;
  QDateTime cacheTime_;
  int cacheEpoch_ = 0; // figures asked before a new record are not kept after it
  // A set of figures in flight and the requests that wait on it: one question for them all.
  QHash<QString, std::vector<int>> asking_;
  std::map<int, Waiter> waiting_;
  int nextWaiter_ = 0;
  std::vector<std::shared_ptr<Timer>> spent_; // let go from the loop, never in their handler
  QFileSystemWatcher files_;
  QTimer poll_;
  // Last: gone first, so that no answer arrives while the rest goes.
  std::unique_ptr<LineDatabase> db_;
};

} // namespace ssi::server
