// The line's records as the line view reads them: a connection that may only read (SQLite opened
// read-only, a PostgreSQL session whose transactions are read-only), and the few questions the
// page asks, each answered by SQL over the records table with bound values only.
#pragma once

#include "production/records.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QObject;
class QSqlDriver;
class QThread;

namespace ssi::production {
class Mailbox;
}

namespace ssi::server {

struct TimeRange {
  QDateTime from; // inclusive, UTC
  QDateTime to;   // exclusive, UTC
};

class LineRecords {
public:
  ~LineRecords();
  LineRecords(const LineRecords &) = delete;
  LineRecords &operator=(const LineRecords &) = delete;

  [[nodiscard]] static std::unique_ptr<LineRecords> open(const production::RecordTarget &target,
                                                         QString &error);
  // As open(), without connecting yet: nullptr only when the records cannot be read at all (no
  // driver, no file).
  [[nodiscard]] static std::unique_ptr<LineRecords> unconnected(
      const production::RecordTarget &target, QString &error);
  [[nodiscard]] bool isOpen() const;
  // Connects again after the database went away; false with the reason.
  [[nodiscard]] bool reconnect(QString &error);

  // Per station heard of in the week before dayStart: its newest record and its counts since
  // dayStart.
  struct Station {
    production::Record last;
    int today = 0;
    int todayVerified = 0;
  };
  [[nodiscard]] std::optional<std::vector<Station>> stations(const QDateTime &dayStart,
                                                             QString &error);
  // Units (serials, and each attempt without one) in the range; first pass: verified at the
  // unit's first attempt in the range; final: verified at its last.
  struct Yields {
    int units = 0;
    int firstPass = 0;
    int final = 0;
  };
  [[nodiscard]] std::optional<Yields> yields(const TimeRange &range, QString &error);
  struct Hour {
    QString hour; // "yyyy-MM-ddTHH", UTC
    int attempts = 0;
    int verified = 0;
  };
  [[nodiscard]] std::optional<std::vector<Hour>> hourly(const TimeRange &range, QString &error);
  struct Failure {
    QString result;
    QString detail;
    int count = 0;
  };
  // Largest first.
  [[nodiscard]] std::optional<std::vector<Failure>> failures(const TimeRange &range,
                                                             QString &error);
  // Newest first, at most limit.
  [[nodiscard]] std::optional<std::vector<production::Record>>
  latest(const TimeRange &range, int limit, QString &error);
  // Every attempt at the serial, oldest first.
  [[nodiscard]] std::optional<std::vector<production::Record>> history(const QString &serial,
                                                                       QString &error);
  // The stations' states heard of since heardSince, newest first (none when no run has kept a
  // state yet). Where stationsMark() last found no stations' table, the database is not asked:
  // the mark sees the table come.
  [[nodiscard]] std::optional<std::vector<production::StationState>>
  stationStates(const QDateTime &heardSince, QString &error);
  // Changes whenever a station's state does (not with a heartbeat alone); empty while there is
  // no stations' table.
  [[nodiscard]] std::optional<QString> stationsMark(QString &error);

  // Records added after the row id `after`, oldest first; *last is the newest id seen.
  [[nodiscard]] std::optional<std::vector<production::Record>> added(qint64 after, qint64 *last,
                                                                     QString &error);
  // The newest row id (0 for none).
  [[nodiscard]] std::optional<qint64> lastId(QString &error);

  // For PostgreSQL's notifications.
  [[nodiscard]] QSqlDriver *driver() const;
  [[nodiscard]] const production::RecordTarget &target() const { return target_; }

private:
  LineRecords(production::RecordTarget target, QString connection);
  [[nodiscard]] bool connect(QString &error);
  [[nodiscard]] bool pg() const {
    return target_.kind == production::RecordTarget::Kind::Postgres;
  }
  [[nodiscard]] QString timeParameter() const;

  production::RecordTarget target_;
  QString connection_;
  // No run has made the stations' table yet: a statement over it would only fail, and ask the
  // catalogue after, for every set of figures and every poll.
  bool noStationsTable_ = false;
};

// The records asked on a thread of their own, which alone uses the connection (Qt SQL wants a
// connection used only on the thread that made it): a database that does not answer holds that
// thread, never the caller's loop. Questions are answered in the order they were asked.
class LineDatabase {
public:
  // Makes the connection on the new thread and, when connectNow, connects there, waiting for it
  // as the command's start does; without, the first question connects.
  [[nodiscard]] static std::unique_ptr<LineDatabase>
  open(const production::RecordTarget &target, QString &error, bool connectNow = true);
  // Returns within about exitWaitMs even when the database hangs mid-query: a thread still stuck
  // then is left to end with the process.
  ~LineDatabase();
  LineDatabase(const LineDatabase &) = delete;
  LineDatabase &operator=(const LineDatabase &) = delete;

  // Runs question on the records' thread, then answered on the caller's thread; never once this
  // is gone.
  void ask(std::function<void(LineRecords &)> question, std::function<void()> answered);
  // Subscribes to PostgreSQL's notifications of new records and states (again after each
  // reconnect); notified runs on the caller's thread with the channel.
  void listen(std::function<void(const QString &channel)> notified);
  // Connects again and, when listening, subscribes afresh; done(error), empty when connected.
  void reconnect(std::function<void(const QString &error)> done);

  [[nodiscard]] const production::RecordTarget &target() const { return target_; }
  static constexpr int kExitWaitMs = 250;

private:
  LineDatabase(production::RecordTarget target);

  production::RecordTarget target_;
  std::unique_ptr<QObject> home_; // the caller's thread: where answers arrive
  std::shared_ptr<production::Mailbox> mail_;
  QThread *thread_ = nullptr;
  QObject *worker_ = nullptr; // lives on thread_, holds the records
};

// A time as the records keep it: UTC, fixed width, milliseconds.
[[nodiscard]] QString utcText(const QDateTime &time);

} // namespace ssi::server
