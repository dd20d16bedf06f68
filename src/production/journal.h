// The write-ahead journal of the production records. keep() commits each record to a local
// SQLite file first; a forwarder then moves the journal's rows, oldest first, to the records
// database and deletes them there. The two run on threads of their own with connections of their
// own, so the stations' loop never waits on a database, a file lock or the network; a row sent
// twice (a retry after a lost answer) is not added twice, the records being keyed by (run,
// attempt).
#pragma once

#include "platform/timer.h"
#include "production/record_sink.h"
#include "production/records.h"

#include <QDateTime>
#include <QObject>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QThread;

namespace ssi::production {

// The journal of a target: beside an SQLite file (FILE.ssi-journal), or one file per database in
// the state folder's journals/ for PostgreSQL.
[[nodiscard]] QString journalPathFor(const RecordTarget &target);

// What waits in a journal file.
struct JournalCount {
  int waiting = 0;  // every record not yet in the database, those set aside included
  int setAside = 0; // refused by the database, or not a record: a person must look at them
};

// The records waiting in the journal file at path (none when there is no file), read at once:
// for a command that lists, never for the stations' loop. nullopt when it cannot be read.
[[nodiscard]] std::optional<JournalCount> recordsWaitingIn(const QString &path);

// One row of a journal, for a person to see.
struct JournalEntry {
  qint64 number = 0;            // the row's number in the journal, the order it is forwarded in
  QString row;                  // as stored
  std::optional<Record> record; // nullopt: the row is not a record
  bool setAside = false;
  QString reason;       // why it was set aside
  QDateTime setAsideAt; // UTC
};

// Every row of the journal at path, in order (none when there is no file); nullopt with error.
[[nodiscard]] std::optional<std::vector<JournalEntry>> journalEntries(const QString &path,
                                                                      QString &error);
// Puts every row set aside back in line to be forwarded again; how many, nullopt with error.
[[nodiscard]] std::optional<int> putBackSetAside(const QString &path, QString &error);

class Mailbox;
class StateBoard;

struct JournalSettings {
  RecordTarget target;
  QString path;          // empty: journalPathFor(target)
  int promptMs = 1000;   // how long keep() waits for the database before saying Journal
  int retryMs = 2000;    // between tries while the database is away
  int openTimeoutMs = 0; // 0: the target's connect timeout
  // How long the destructor waits for a forwarder stuck on the database; what it has not
  // forwarded stays in the journal for the next run.
  int exitWaitMs = 250;
};

// Serial numbers are looked up and allocated on the forwarder's thread, once what the journal
// holds has gone to the database, so a record kept a moment ago is seen.
class Journal final : public RecordSink, public SerialRegistry {
public:
  // Caller-side deadlines run on timers.
  Journal(JournalSettings settings, TimerFactory &timers);
  // Returns within about exitWaitMs even when the database hangs mid-query: a forwarder still
  // stuck then is left to end with the process.
  ~Journal() override;
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  // Opens the journal (made when missing) and connects to the records database, both off the
  // caller's loop. done runs later on the caller's thread: error empty when both are open, else
  // why not (the database unreachable within the open time-out included). Then what an earlier
  // run left in the journal is forwarded first.
  void open(std::function<void(const QString &error)> done);

  void keep(const Record &record, std::function<void(const Kept &)> done) override;
  // Counts the records of the runs kept through this journal; those of another run sharing the
  // journal are not this one's to count. With none kept, every record.
  void settle(int timeoutMs, std::function<void(int waiting)> done) override;
  void stopping(int withinMs) override;
  [[nodiscard]] SerialRegistry *serials() override { return this; }
  // Goes to the database on the forwarder's thread, after the records waiting there; while the
  // database is away only each station's latest state waits, in memory.
  void stationState(const StationState &state) override;

  void lookUp(const QString &serial, std::function<void(const SerialLookup &)> done) override;
  void allocate(const SerialRange &range, const QString &run, const QString &station,
                std::function<void(const Allocation &)> done) override;

  // Records moved to the database since open().
  [[nodiscard]] int forwarded() const { return forwarded_; }
  // Rows set aside since open(): refused by the database, or not a record.
  [[nodiscard]] int setAside() const { return setAside_; }
  [[nodiscard]] const QString &path() const { return settings_.path; }

private:
  struct Waiter {
    std::function<void(const Kept &)> done;
    std::shared_ptr<Timer> deadline;
  };
  struct Settling {
    std::function<void(int)> done;
    std::shared_ptr<Timer> deadline;
  };

  void committed(qint64 seq, const QString &error, std::function<void(const Kept &)> done);
  // Row seq reached the database; 0: the journal is empty and the database answers.
  void forwardedOne(qint64 seq);
  void away(Kept::Why why, const QString &error);
  void setAsideOne(qint64 seq, const QString &reason);
  void stopDeadlinePassed();
  void promptPassed(qint64 seq);
  void endSettle(int id);
  void openFailed(const QString &error);
  // Timers are let go only from the loop, never inside their own handler.
  void dropSpentTimers() { spent_.clear(); }
  // Takes an answer's entry (a Waiter or a Settling) out of its map, its deadline switched off
  // and let go later: this may run inside that deadline's own handler. nullopt when the entry
  // was answered already.
  template <typename Map>
  std::optional<typename Map::mapped_type> takeOut(Map &map, const typename Map::key_type &key) {
    const auto it = map.find(key);
    if (it == map.end()) {
      return std::nullopt;
    }
    auto entry = std::move(it->second);
    map.erase(it);
    entry.deadline->setEnabled(false);
    spent_.push_back(std::move(entry.deadline));
    return entry;
  }
  [[nodiscard]] std::shared_ptr<Timer> startTimer(int ms, std::function<void()> handler);

  JournalSettings settings_;
  TimerFactory &timers_;
  std::unique_ptr<QObject> home_; // the caller's thread: where answers arrive
  std::shared_ptr<Mailbox> mail_;
  std::shared_ptr<StateBoard> board_;
  QThread *writerThread_ = nullptr;
  QThread *forwarderThread_ = nullptr;
  QObject *writer_ = nullptr;    // lives on writerThread_
  QObject *forwarder_ = nullptr; // lives on forwarderThread_

  std::function<void(const QString &)> opened_;
  std::shared_ptr<Timer> openDeadline_;
  bool away_ = false;
  QString awayError_;
  Kept::Why awayWhy_ = Kept::Why::Unreachable;
  qint64 lastForwarded_ = 0;
  int forwarded_ = 0;
  int setAside_ = 0;
  QStringList runs_;                    // the runs whose records went through keep()
  std::shared_ptr<Timer> stopDeadline_; // set by stopping()
  bool hurried_ = false;                // the stop's deadline passed: no more waiting for answers
  std::map<qint64, Waiter> waiters_;
  std::map<int, Settling> settling_;
  int nextSettle_ = 0;
  std::vector<std::shared_ptr<Timer>> spent_;
};

} // namespace ssi::production
