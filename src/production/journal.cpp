#include "production/journal.h"

#include "platform/state_folder.h"
#include "production/worker_thread.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace ssi::production {

// The stations' latest states not yet in the database, one per station: the caller puts, the
// forwarder takes. A state is not a result: a newer one replaces it, and none is journalled.
class StateBoard {
public:
  // True when the forwarder has to be asked to send them.
  bool put(const StationState &state) {
    const std::lock_guard lock(mutex_);
    latest_[{state.station, state.host}] = state;
    return !std::exchange(asked_, true);
  }
  std::vector<StationState> take() {
    const std::lock_guard lock(mutex_);
    asked_ = false;
    std::vector<StationState> out;
    for (auto &[key, state] : latest_) {
      out.push_back(std::move(state));
    }
    latest_.clear();
    return out;
  }
  // Not sent: they wait for the next try, unless a newer state came meanwhile.
  void giveBack(const std::vector<StationState> &states) {
    const std::lock_guard lock(mutex_);
    for (const StationState &s : states) {
      latest_.try_emplace({s.station, s.host}, s);
    }
  }
  bool empty() {
    const std::lock_guard lock(mutex_);
    return latest_.empty();
  }

private:
  std::mutex mutex_;
  std::map<std::pair<QString, QString>, StationState> latest_;
  bool asked_ = false;
};

namespace {

QString nextConnectionName() {
  static std::atomic<int> counter{0};
  return QStringLiteral("ssi-journal-%1").arg(counter.fetch_add(1));
}

constexpr int kSetUpMs = 10000; // how long a journal's set-up waits for others opening it too

bool isBusy(const QSqlError &e) {
  const int code = e.nativeErrorCode().toInt() & 0xff;
  return code == 5 /* BUSY */ || code == 6 /* LOCKED */;
}

QString utcText(const QDateTime &t) {
  return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// A row read back from the journal: the record, or why it is none.
struct Pending {
  qint64 seq = 0;
  std::optional<Record> record;
  QString problem;
};

// Why a journal row cannot be forwarded as a record; empty when it can.
QString journalRowProblem(const QString &text, std::optional<Record> &record) {
  QJsonParseError parsed{};
  const QJsonDocument row = QJsonDocument::fromJson(text.toUtf8(), &parsed);
  if (parsed.error != QJsonParseError::NoError || !row.isArray()) {
    return QStringLiteral("it is not a list of values");
  }
  if (QString problem = rowProblem(row.array()); !problem.isEmpty()) {
    return problem;
  }
  record = recordFromRow(row.array());
  // Without both the database's key cannot keep a row sent twice once.
  if (record->run.isEmpty() || record->attempt < 1) {
    record.reset();
    return QStringLiteral("it names no run or no attempt");
  }
  return {};
}

// One connection to the journal file, used on the thread that opened it only.
class JournalFile {
public:
  ~JournalFile() {
    {
      QSqlDatabase db = QSqlDatabase::database(connection_, false);
      db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
  }
  JournalFile(const JournalFile &) = delete;
  JournalFile &operator=(const JournalFile &) = delete;

  // makeFolder: the journal lives in our own state folder. Beside a records file the folder is
  // the user's, and one that is not there is an error, not something to make.
  static std::unique_ptr<JournalFile> open(const QString &path, QString &error,
                                           bool makeFolder = false) {
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
      error = QStringLiteral(
          "the Qt SQL driver QSQLITE is not installed (Debian package libqt6sql6-sqlite)");
      return nullptr;
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (makeFolder && !QDir().mkpath(folder)) {
      error = QStringLiteral("cannot make the folder of the journal %1").arg(path);
      return nullptr;
    }
    std::unique_ptr<JournalFile> file(new JournalFile(path, nextConnectionName()));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), file->connection_);
    db.setDatabaseName(path);
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    if (!db.open()) {
      error = QStringLiteral("cannot open the journal %1: %2")
                  .arg(path, db.lastError().text().trimmed());
      return nullptr;
    }
    // Runs that start together set the file up one after the other. Some of SQLite's waits for
    // a write-ahead file do not go through its busy handler, so a busy set-up is tried again.
    const QDeadlineTimer deadline(kSetUpMs);
    for (;;) {
      QSqlError failure;
      if (file->setUp(failure)) {
        return file;
      }
      if (!isBusy(failure) || deadline.hasExpired()) {
        error =
            QStringLiteral("cannot open the journal %1: %2").arg(path, failure.text().trimmed());
        return nullptr;
      }
      QThread::msleep(20); // on the journal's own thread, never the stations' loop
    }
  }

  // The new row's number, or nullopt with the reason in error.
  std::optional<qint64> add(const Record &record, QString &error) {
    QSqlQuery query(db());
    query.prepare(QStringLiteral("INSERT INTO ssi_journal (row, run) VALUES (?, ?)"));
    query.addBindValue(
        QString::fromUtf8(QJsonDocument(recordToRow(record)).toJson(QJsonDocument::Compact)));
    query.addBindValue(record.run);
    if (!query.exec()) {
      error = failure(query, QStringLiteral("write"));
      return std::nullopt;
    }
    return query.lastInsertId().toLongLong();
  }

  // The oldest rows in line; a row that is no record comes back with its problem.
  std::optional<std::vector<Pending>> oldest(int limit, QString &error) {
    QSqlQuery query(db());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT seq, row FROM ssi_journal ORDER BY seq LIMIT ?"));
    query.addBindValue(limit);
    if (!query.exec()) {
      error = failure(query, QStringLiteral("read"));
      return std::nullopt;
    }
    std::vector<Pending> rows;
    while (query.next()) {
      Pending p;
      p.seq = query.value(0).toLongLong();
      p.problem = journalRowProblem(query.value(1).toString(), p.record);
      rows.push_back(std::move(p));
    }
    return rows;
  }

  bool remove(qint64 seq, QString &error) {
    QSqlQuery query(db());
    query.prepare(QStringLiteral("DELETE FROM ssi_journal WHERE seq = ?"));
    query.addBindValue(seq);
    if (!query.exec()) {
      error = failure(query, QStringLiteral("update"));
      return false;
    }
    return true;
  }

  // Moves row seq out of the line into the rows set aside, with the reason.
  bool setAside(qint64 seq, const QString &reason, QString &error) {
    return transaction(error, [&](QSqlQuery &query) {
      query.prepare(QStringLiteral("INSERT INTO ssi_journal_aside (seq, row, run, reason, time) "
                                   "SELECT seq, row, run, ?, ? FROM ssi_journal WHERE seq = ?"));
      query.addBindValue(reason);
      query.addBindValue(utcText(QDateTime::currentDateTimeUtc()));
      query.addBindValue(seq);
      if (!query.exec()) {
        return false;
      }
      query.prepare(QStringLiteral("DELETE FROM ssi_journal WHERE seq = ?"));
      query.addBindValue(seq);
      return query.exec();
    });
  }

  // Every row set aside goes back in line, under its old number.
  std::optional<int> putBack(QString &error) {
    int moved = 0;
    const bool ok = transaction(error, [&moved](QSqlQuery &query) {
      if (!query.exec(QStringLiteral("INSERT INTO ssi_journal (seq, row, run) SELECT seq, row, "
                                     "run FROM ssi_journal_aside"))) {
        return false;
      }
      moved = query.numRowsAffected();
      return query.exec(QStringLiteral("DELETE FROM ssi_journal_aside"));
    });
    return ok ? std::optional<int>(moved) : std::nullopt;
  }

  // The records of the given runs, or of every run when runs is empty.
  std::optional<JournalCount> count(const QStringList &runs) {
    JournalCount n;
    for (const char *table : {"ssi_journal", "ssi_journal_aside"}) {
      QSqlQuery query(db());
      // One record kept again (its label's or certificate's result) is one encoder, not two:
      // rows are counted by the run and attempt they hold (their first two columns); a row
      // without them, or no record at all, on its own.
      QString sql =
          QStringLiteral("SELECT COUNT(DISTINCT CASE WHEN json_valid(row) THEN "
                         "IFNULL(json_extract(row, '$[0]') || '/' || json_extract(row, '$[1]'), "
                         "'seq ' || seq) ELSE 'seq ' || seq END) FROM %1")
              .arg(QLatin1String(table));
      if (!runs.isEmpty()) {
        QStringList places(runs.size(), QStringLiteral("?"));
        sql += QStringLiteral(" WHERE run IN (%1)").arg(places.join(QLatin1Char(',')));
      }
      query.prepare(sql);
      for (const QString &run : runs) {
        query.addBindValue(run);
      }
      if (!query.exec() || !query.next()) {
        return std::nullopt;
      }
      n.waiting += query.value(0).toInt();
      if (QLatin1String(table) == QLatin1String("ssi_journal_aside")) {
        n.setAside = query.value(0).toInt();
      }
    }
    return n;
  }

  std::optional<std::vector<JournalEntry>> entries(QString &error) {
    QSqlQuery query(db());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT seq, row, 0, NULL, NULL FROM ssi_journal UNION ALL "
                                   "SELECT seq, row, 1, reason, time FROM ssi_journal_aside "
                                   "ORDER BY 1"))) {
      error = failure(query, QStringLiteral("read"));
      return std::nullopt;
    }
    std::vector<JournalEntry> rows;
    while (query.next()) {
      JournalEntry e;
      e.number = query.value(0).toLongLong();
      e.row = query.value(1).toString();
      (void)journalRowProblem(e.row, e.record);
      e.setAside = query.value(2).toInt() != 0;
      e.reason = query.value(3).toString();
      e.setAsideAt = QDateTime::fromString(query.value(4).toString(), Qt::ISODateWithMs);
      rows.push_back(std::move(e));
    }
    return rows;
  }

private:
  JournalFile(QString path, QString connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}
  [[nodiscard]] QSqlDatabase db() const { return QSqlDatabase::database(connection_, false); }
  [[nodiscard]] QString failure(const QSqlQuery &query, const QString &doing) const {
    return QStringLiteral("cannot %1 the journal %2: %3")
        .arg(doing, path_, query.lastError().text().trimmed());
  }

  // Runs steps in one transaction: all of them or none.
  template <typename Steps> bool transaction(QString &error, Steps steps) {
    QSqlQuery query(db());
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
      error = failure(query, QStringLiteral("update"));
      return false;
    }
    if (!steps(query) || !query.exec(QStringLiteral("COMMIT"))) {
      error = failure(query, QStringLiteral("update"));
      QSqlQuery(db()).exec(QStringLiteral("ROLLBACK"));
      return false;
    }
    return true;
  }

  bool setUp(QSqlError &failure) {
    QSqlQuery query(db());
    const auto run = [&](const QString &sql) {
      if (query.exec(sql)) {
        return true;
      }
      failure = query.lastError();
      return false;
    };
    // The file keeps its write-ahead mode; switching takes the whole file, so only once.
    if (!run(QStringLiteral("PRAGMA journal_mode"))) {
      return false;
    }
    const bool wal = query.next() && query.value(0).toString() == QLatin1String("wal");
    query.finish();
    // A commit is on disk when it returns: a result is not reported before that.
    if ((!wal && !run(QStringLiteral("PRAGMA journal_mode=WAL"))) ||
        !run(QStringLiteral("PRAGMA synchronous=FULL"))) {
      return false;
    }
    query.finish();
    if (!run(QStringLiteral("BEGIN IMMEDIATE"))) {
      return false;
    }
    const bool ok =
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS ssi_journal (seq INTEGER PRIMARY KEY "
                           "AUTOINCREMENT, row TEXT NOT NULL, run TEXT)")) &&
        run(QStringLiteral("CREATE TABLE IF NOT EXISTS ssi_journal_aside (seq INTEGER PRIMARY "
                           "KEY, row TEXT NOT NULL, run TEXT, reason TEXT NOT NULL, time TEXT "
                           "NOT NULL)")) &&
        // A journal of an earlier version names no run beside its rows: they are of runs
        // that have ended.
        run(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('ssi_journal') WHERE name = "
                           "'run'")) &&
        query.next() &&
        (query.value(0).toInt() > 0 ||
         run(QStringLiteral("ALTER TABLE ssi_journal ADD COLUMN run TEXT"))) &&
        run(QStringLiteral("COMMIT"));
    if (!ok) {
      QSqlQuery(db()).exec(QStringLiteral("ROLLBACK"));
    }
    return ok;
  }

  QString path_;
  QString connection_;
};

// Commits records to the journal, on its own thread.
class Writer final : public QObject {
public:
  std::unique_ptr<JournalFile> file;
};

// What the forwarder tells the journal, through the mailbox.
struct ForwarderReports {
  std::function<void(qint64)> forwarded;                 // row seq is in the database; 0: caught up
  std::function<void(qint64, const QString &)> setAside; // row seq set aside, and why
  std::function<void(Kept::Why, const QString &)> away;  // nothing goes on for now, and why
};

// Moves the journal's rows to the records database, oldest first, on its own thread.
class Forwarder final : public QObject {
public:
  Forwarder(RecordTarget target, QString path, int retryMs, std::shared_ptr<Mailbox> mail,
            ForwarderReports reports, std::shared_ptr<StateBoard> board)
      : target_(std::move(target)), path_(std::move(path)), mail_(std::move(mail)),
        reports_(std::move(reports)), board_(std::move(board)) {
    retry_ = new QTimer(this); // moves to the thread with its parent
    retry_->setSingleShot(true);
    retry_->setInterval(retryMs);
    connect(retry_, &QTimer::timeout, this, [this] { pump(); });
  }

  // Opens the journal and the records database; the reason when either fails.
  QString open() {
    QString error;
    file_ = JournalFile::open(path_, error);
    if (file_) {
      store_ = RecordStore::open(target_, error);
    }
    return error;
  }

  // Forwards every row it can; on failure tries again after the retry interval.
  void pump() {
    if (!file_) {
      return;
    }
    retry_->stop();
    QString error;
    if (!store_) {
      Refusal why = Refusal::Unreachable;
      store_ = RecordStore::open(target_, error, &why);
      if (!store_) {
        return failed(why, error);
      }
      checked_ = false;
    }
    // A table that is not ours any more is said once for all rows, naming what is missing.
    if (!checked_) {
      bool unreachable = false;
      const QString problem = store_->tableProblem(&unreachable);
      if (unreachable || !problem.isEmpty()) {
        store_.reset();
        return failed(unreachable ? Refusal::Unreachable : Refusal::Database,
                      unreachable ? QStringLiteral("cannot record the results in %1: the records "
                                                   "database does not answer")
                                        .arg(target_.describe())
                                  : QStringLiteral("cannot record the results in %1: the records "
                                                   "database refuses records: %2")
                                        .arg(target_.describe(), problem));
      }
      checked_ = true;
    }
    while (!QThread::currentThread()->isInterruptionRequested()) {
      const auto rows = file_->oldest(64, error);
      if (!rows) {
        return failed(Refusal::Database, error);
      }
      if (rows->empty()) {
        // The database answered: whatever was away is back, also with nothing to forward.
        mail_->post([report = reports_.forwarded] { report(0); });
        sendStates();
        return;
      }
      for (const Pending &row : *rows) {
        if (QThread::currentThread()->isInterruptionRequested()) {
          return;
        }
        if (!row.record) {
          if (!setAside(row.seq, QStringLiteral("row %1 of the journal is not a record: %2")
                                     .arg(row.seq)
                                     .arg(row.problem))) {
            return;
          }
          continue;
        }
        // Appended, then deleted: a crash between the two sends the row again, and the
        // database's key on (run, attempt) keeps it once. The row is in the database once
        // appended, so that is said before the journal's own commit.
        if (!store_->append(*row.record, error)) {
          const Refusal why = store_->refusal();
          if (why == Refusal::Row) {
            if (!setAside(row.seq, error)) {
              return;
            }
            continue;
          }
          store_.reset(); // a new connection next time: the server may have restarted
          return failed(why, error);
        }
        mail_->post([report = reports_.forwarded, done = row.seq] { report(done); });
        if (!file_->remove(row.seq, error)) {
          return failed(Refusal::Database, error);
        }
      }
    }
  }

  // The stations' states go only on a connection the records go on; without one they wait
  // for the pump that makes it. A failure is left to the records to find and report.
  void sendStates() {
    std::vector<StationState> states = board_->take();
    if (states.empty()) {
      return;
    }
    QString error;
    if (!store_ || !store_->putStationStates(states, error)) {
      board_->giveBack(states);
    }
  }

  // Asks the records database once the journal's rows are in it; the connection is made again
  // next time after a failure.
  SerialLookup lookUp(const QString &serial) {
    SerialLookup found;
    if (!caughtUp(found.error)) {
      return found;
    }
    found = store_->lookUpSerial(serial);
    if (!found.error.isEmpty()) {
      store_.reset();
    }
    return found;
  }

  Allocation allocate(const SerialRange &range, const QString &run, const QString &station) {
    Allocation a;
    if (!caughtUp(a.error)) {
      return a;
    }
    a = store_->allocateSerial(range, run, station);
    if (a.serial.isEmpty()) {
      store_.reset();
    }
    return a;
  }

private:
  // Forwards what waits; false with the reason when the database cannot be asked now. A record
  // of this run is in the journal before its station asks for the next serial number, so it is
  // in the database by the time it is asked.
  bool caughtUp(QString &error) {
    pump();
    if (!store_) {
      error = QStringLiteral("the records at %1 cannot be asked now (the records database is not "
                             "reachable)")
                  .arg(target_.describe());
      return false;
    }
    return true;
  }

  bool setAside(qint64 seq, const QString &reason) {
    QString error;
    if (!file_->setAside(seq, reason, error)) {
      failed(Refusal::Database, error);
      return false;
    }
    mail_->post([report = reports_.setAside, seq, reason] { report(seq, reason); });
    return true;
  }

  void failed(Refusal why, const QString &error) {
    const Kept::Why kept =
        why == Refusal::Unreachable ? Kept::Why::Unreachable : Kept::Why::Refused;
    mail_->post([report = reports_.away, kept, error] { report(kept, error); });
    retry_->start();
  }

  RecordTarget target_;
  QString path_;
  std::shared_ptr<Mailbox> mail_;
  ForwarderReports reports_;
  std::shared_ptr<StateBoard> board_;
  std::unique_ptr<JournalFile> file_;
  std::unique_ptr<RecordStore> store_;
  bool checked_ = false; // the table was found fit since the store was opened
  QTimer *retry_;
};

} // namespace

QString journalPathFor(const RecordTarget &target) {
  if (target.kind == RecordTarget::Kind::Sqlite) {
    return target.path + QStringLiteral(".ssi-journal");
  }
  // One journal per database, named by the database (never by a password: none is held).
  const QByteArray key =
      QCryptographicHash::hash(target.describe().toUtf8(), QCryptographicHash::Sha256)
          .toHex()
          .left(16);
  QString name = target.database;
  for (QChar &c : name) {
    if (!c.isLetterOrNumber() && c != QLatin1Char('_') && c != QLatin1Char('-')) {
      c = QLatin1Char('_');
    }
  }
  return stateFolder() + QStringLiteral("/journals/postgresql-%1-%2.ssi-journal")
                             .arg(name, QString::fromLatin1(key));
}

std::optional<JournalCount> recordsWaitingIn(const QString &path) {
  if (!QFileInfo::exists(path)) {
    return JournalCount{};
  }
  QString error;
  const auto file = JournalFile::open(path, error);
  return file ? file->count({}) : std::nullopt;
}

std::optional<std::vector<JournalEntry>> journalEntries(const QString &path, QString &error) {
  if (!QFileInfo::exists(path)) {
    return std::vector<JournalEntry>{};
  }
  const auto file = JournalFile::open(path, error);
  return file ? file->entries(error) : std::nullopt;
}

std::optional<int> putBackSetAside(const QString &path, QString &error) {
  if (!QFileInfo::exists(path)) {
    return 0;
  }
  const auto file = JournalFile::open(path, error);
  return file ? file->putBack(error) : std::nullopt;
}

Journal::Journal(JournalSettings settings, TimerFactory &timers)
    : settings_(std::move(settings)), timers_(timers), home_(std::make_unique<QObject>()),
      mail_(std::make_shared<Mailbox>(home_.get())), board_(std::make_shared<StateBoard>()) {
  if (settings_.path.isEmpty()) {
    settings_.path = journalPathFor(settings_.target);
  }
  if (settings_.openTimeoutMs <= 0) {
    settings_.openTimeoutMs = settings_.target.connectTimeoutSeconds * 1000;
  }
  // Answers arrive through the mailbox on this thread only while the journal lives.
  auto *writer = new Writer;
  auto *forwarder = new Forwarder(
      settings_.target, settings_.path, settings_.retryMs, mail_,
      ForwarderReports{[this](qint64 seq) { forwardedOne(seq); },
                       [this](qint64 seq, const QString &reason) { setAsideOne(seq, reason); },
                       [this](Kept::Why why, const QString &error) { away(why, error); }},
      board_);
  writer_ = writer;
  forwarder_ = forwarder;
  writerThread_ = startThread("ssi-journal", writer);
  forwarderThread_ = startThread("ssi-forwarder", forwarder);
}

Journal::~Journal() {
  mail_->close();
  // A state posted before this (a run's last "stopped") is sent before the forwarder's thread
  // ends, within the same wait as the records.
  stopThread(writerThread_, writer_, settings_.exitWaitMs);
  stopThread(forwarderThread_, forwarder_, settings_.exitWaitMs);
}

std::shared_ptr<Timer> Journal::startTimer(int ms, std::function<void()> handler) {
  std::shared_ptr<Timer> timer = timers_.createTimer();
  timer->setInterval(ms);
  timer->setHandler(std::move(handler));
  timer->setEnabled(true);
  return timer;
}

void Journal::open(std::function<void(const QString &)> done) {
  opened_ = std::move(done);
  openDeadline_ = startTimer(settings_.openTimeoutMs, [this] {
    openFailed(
        QStringLiteral("cannot reach the records at %1: no answer within %2 s")
            .arg(settings_.target.describe(), QString::number(settings_.openTimeoutMs / 1000.0)));
  });
  auto *writer = static_cast<Writer *>(writer_);
  auto *forwarder = static_cast<Forwarder *>(forwarder_);
  const QString path = settings_.path;
  postTo(writer, [this, writer, forwarder, path, mail = mail_,
                  ownFolder = settings_.target.kind == RecordTarget::Kind::Postgres] {
    QString error;
    writer->file = JournalFile::open(path, error, ownFolder);
    if (!writer->file) {
      mail->post([this, error] { openFailed(error); });
      return;
    }
    postTo(forwarder, [this, forwarder, mail] {
      const QString error = forwarder->open();
      mail->post([this, error] {
        dropSpentTimers();
        if (!error.isEmpty()) {
          openFailed(error);
          return;
        }
        if (opened_) {
          openDeadline_->setEnabled(false);
          std::exchange(opened_, nullptr)(QString());
        }
      });
      if (error.isEmpty()) {
        forwarder->pump(); // what an earlier run left goes first
      }
    });
  });
}

void Journal::openFailed(const QString &error) {
  if (!opened_) {
    return;
  }
  openDeadline_->setEnabled(false);
  std::exchange(opened_, nullptr)(error);
}

void Journal::keep(const Record &record, std::function<void(const Kept &)> done) {
  if (!record.run.isEmpty() && !runs_.contains(record.run)) {
    runs_.append(record.run);
  }
  auto *writer = static_cast<Writer *>(writer_);
  postTo(writer, [this, writer, record, done = std::move(done), mail = mail_]() mutable {
    QString error = QStringLiteral("the journal is not open");
    std::optional<qint64> seq;
    if (writer->file) {
      seq = writer->file->add(record, error);
    }
    mail->post([this, seq = seq.value_or(0), error, done = std::move(done)]() mutable {
      committed(seq, error, std::move(done));
    });
  });
}

void Journal::committed(qint64 seq, const QString &error, std::function<void(const Kept &)> done) {
  dropSpentTimers();
  if (seq == 0) {
    done(Kept{Kept::Where::Nowhere, error});
    return;
  }
  if (seq <= lastForwarded_) { // the forwarder was quicker than this answer
    done(Kept{Kept::Where::Database, {}});
    return;
  }
  if (away_) { // the forwarder tries again on its own timer
    done(Kept{Kept::Where::Journal, awayError_, awayWhy_});
    return;
  }
  postTo(forwarder_, [forwarder = static_cast<Forwarder *>(forwarder_)] { forwarder->pump(); });
  if (hurried_) {
    done(Kept{Kept::Where::Journal,
              QStringLiteral("the records at %1 had not answered when the run was stopped")
                  .arg(settings_.target.describe()),
              Kept::Why::NotYet});
    return;
  }
  waiters_[seq] =
      Waiter{std::move(done), startTimer(settings_.promptMs, [this, seq] { promptPassed(seq); })};
}

void Journal::promptPassed(qint64 seq) {
  auto waiter = takeOut(waiters_, seq);
  if (!waiter) {
    return;
  }
  waiter->done(
      Kept{Kept::Where::Journal,
           QStringLiteral("the records at %1 did not answer within %2 s")
               .arg(settings_.target.describe(), QString::number(settings_.promptMs / 1000.0)),
           Kept::Why::NotYet});
}

void Journal::forwardedOne(qint64 seq) {
  dropSpentTimers();
  away_ = false;
  awayError_.clear();
  if (seq == 0) { // caught up
    return;
  }
  lastForwarded_ = std::max(lastForwarded_, seq);
  ++forwarded_;
  if (auto waiter = takeOut(waiters_, seq)) {
    waiter->done(Kept{Kept::Where::Database, {}});
  }
}

void Journal::setAsideOne(qint64 seq, const QString &reason) {
  dropSpentTimers();
  ++setAside_;
  if (auto waiter = takeOut(waiters_, seq)) {
    waiter->done(Kept{Kept::Where::Journal, reason, Kept::Why::SetAside});
  }
}

void Journal::away(Kept::Why why, const QString &error) {
  dropSpentTimers();
  away_ = true;
  awayError_ = error;
  awayWhy_ = why;
  auto waiting = std::exchange(waiters_, {});
  for (auto &[seq, waiter] : waiting) {
    waiter.deadline->setEnabled(false);
    spent_.push_back(std::move(waiter.deadline));
    waiter.done(Kept{Kept::Where::Journal, error, why});
  }
}

void Journal::stopping(int withinMs) {
  if (stopDeadline_ || hurried_) {
    return;
  }
  stopDeadline_ = startTimer(withinMs, [this] { stopDeadlinePassed(); });
}

void Journal::stopDeadlinePassed() {
  hurried_ = true;
  stopDeadline_->setEnabled(false);
  auto waiting = std::exchange(waiters_, {});
  for (auto &[seq, waiter] : waiting) {
    waiter.deadline->setEnabled(false);
    spent_.push_back(std::move(waiter.deadline));
    waiter.done(Kept{Kept::Where::Journal,
                     QStringLiteral("the records at %1 had not answered when the run was stopped")
                         .arg(settings_.target.describe()),
                     Kept::Why::NotYet});
  }
}

void Journal::stationState(const StationState &state) {
  if (board_->put(state)) {
    postTo(forwarder_, [forwarder = static_cast<Forwarder *>(forwarder_)] {
      forwarder->sendStates();
    });
  }
}

void Journal::lookUp(const QString &serial, std::function<void(const SerialLookup &)> done) {
  postTo(forwarder_, [forwarder = static_cast<Forwarder *>(forwarder_), mail = mail_, serial,
                      done = std::move(done)]() mutable {
    const SerialLookup found = forwarder->lookUp(serial);
    mail->post([done = std::move(done), found] { done(found); });
  });
}

void Journal::allocate(const SerialRange &range, const QString &run, const QString &station,
                       std::function<void(const Allocation &)> done) {
  postTo(forwarder_, [forwarder = static_cast<Forwarder *>(forwarder_), mail = mail_, range, run,
                      station, done = std::move(done)]() mutable {
    const Allocation a = forwarder->allocate(range, run, station);
    mail->post([done = std::move(done), a] { done(a); });
  });
}

void Journal::settle(int timeoutMs, std::function<void(int waiting)> done) {
  const int id = ++nextSettle_;
  settling_[id] = Settling{std::move(done), startTimer(timeoutMs, [this, id] { endSettle(id); })};
  postTo(forwarder_, [forwarder = static_cast<Forwarder *>(forwarder_), mail = mail_, this, id] {
    forwarder->pump();
    mail->post([this, id] {
      dropSpentTimers();
      endSettle(id);
    });
  });
}

void Journal::endSettle(int id) {
  auto settling = takeOut(settling_, id);
  if (!settling) {
    return;
  }
  // The journal's own count: the forwarder may be stuck, the writer never is for long.
  auto *writer = static_cast<Writer *>(writer_);
  postTo(writer, [writer, runs = runs_, mail = mail_, done = std::move(settling->done)]() mutable {
    // A journal that cannot be counted is not said to be empty.
    const int waiting =
        writer->file ? writer->file->count(runs).value_or(JournalCount{1, 0}).waiting : 0;
    mail->post([done = std::move(done), waiting] { done(waiting); });
  });
}

} // namespace ssi::production
