#include "production/journal.h"

#include "platform/state_folder.h"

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

namespace {

// Runs fn on target's thread, through its event loop.
void postTo(QObject *target, std::function<void()> fn) {
#ifdef __clang_analyzer__
  // The queued call owns the functor Qt allocates and deletes it once run; the analyzer cannot
  // follow it through the event queue and would report every call as a leak.
  (void)target;
  const std::function<void()> dropped = std::move(fn);
#else
  if (target != nullptr) {
    QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
  }
#endif
}

} // namespace

// Hands answers to the caller's thread while the journal lives; after close() nothing more
// arrives, so a forwarder left stuck at exit can never reach a journal that is gone.
class Mailbox {
public:
  explicit Mailbox(QObject *home) : home_(home) {}

  void post(std::function<void()> fn) {
    const std::lock_guard lock(mutex_);
    postTo(home_, std::move(fn));
  }
  void close() {
    const std::lock_guard lock(mutex_);
    home_ = nullptr;
  }

private:
  std::mutex mutex_;
  QObject *home_;
};

namespace {

QString nextConnectionName() {
  static std::atomic<int> counter{0};
  return QStringLiteral("ssi-journal-%1").arg(counter.fetch_add(1));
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
    QSqlQuery query(db);
    // A commit is on disk when it returns: a result is not reported before that.
    for (const char *sql :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
          "CREATE TABLE IF NOT EXISTS ssi_journal (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
          "row TEXT NOT NULL)"}) {
      if (!query.exec(QLatin1String(sql))) {
        error = file->failure(query, QStringLiteral("open"));
        return nullptr;
      }
    }
    return file;
  }

  // The new row's number, or nullopt with the reason in error.
  std::optional<qint64> add(const Record &record, QString &error) {
    QSqlQuery query(db());
    query.prepare(QStringLiteral("INSERT INTO ssi_journal (row) VALUES (?)"));
    query.addBindValue(
        QString::fromUtf8(QJsonDocument(recordToRow(record)).toJson(QJsonDocument::Compact)));
    if (!query.exec()) {
      error = failure(query, QStringLiteral("write"));
      return std::nullopt;
    }
    return query.lastInsertId().toLongLong();
  }

  std::optional<std::vector<std::pair<qint64, Record>>> oldest(int limit, QString &error) {
    QSqlQuery query(db());
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT seq, row FROM ssi_journal ORDER BY seq LIMIT ?"));
    query.addBindValue(limit);
    if (!query.exec()) {
      error = failure(query, QStringLiteral("read"));
      return std::nullopt;
    }
    std::vector<std::pair<qint64, Record>> rows;
    while (query.next()) {
      const QJsonDocument row = QJsonDocument::fromJson(query.value(1).toString().toUtf8());
      const auto record = recordFromRow(row.array());
      if (!record) {
        error = QStringLiteral("the journal %1 holds a row that is not a record (number %2)")
                    .arg(path_)
                    .arg(query.value(0).toLongLong());
        return std::nullopt;
      }
      rows.emplace_back(query.value(0).toLongLong(), *record);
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

  std::optional<int> count() {
    QSqlQuery query(db());
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM ssi_journal")) || !query.next()) {
      return std::nullopt;
    }
    return query.value(0).toInt();
  }

private:
  JournalFile(QString path, QString connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}
  [[nodiscard]] QSqlDatabase db() const { return QSqlDatabase::database(connection_, false); }
  [[nodiscard]] QString failure(const QSqlQuery &query, const QString &doing) const {
    return QStringLiteral("cannot %1 the journal %2: %3")
        .arg(doing, path_, query.lastError().text().trimmed());
  }

  QString path_;
  QString connection_;
};

// Commits records to the journal, on its own thread.
class Writer final : public QObject {
public:
  std::unique_ptr<JournalFile> file;
};

// Moves the journal's rows to the records database, oldest first, on its own thread.
class Forwarder final : public QObject {
public:
  Forwarder(RecordTarget target, QString path, int retryMs, std::shared_ptr<Mailbox> mail,
            std::function<void(qint64)> forwarded, std::function<void(const QString &)> away)
      : target_(std::move(target)), path_(std::move(path)), mail_(std::move(mail)),
        forwarded_(std::move(forwarded)), away_(std::move(away)) {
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
      store_ = RecordStore::open(target_, error);
      if (!store_) {
        return failed(error);
      }
    }
    while (!QThread::currentThread()->isInterruptionRequested()) {
      const auto rows = file_->oldest(64, error);
      if (!rows) {
        return failed(error);
      }
      if (rows->empty()) {
        // The database answered: whatever was away is back, also with nothing to forward.
        mail_->post([report = forwarded_] { report(0); });
        return;
      }
      for (const auto &[seq, record] : *rows) {
        if (QThread::currentThread()->isInterruptionRequested()) {
          return;
        }
        // Appended, then deleted: a crash between the two sends the row again, and the
        // database's key on (run, attempt) keeps it once. The row is in the database once
        // appended, so that is said before the journal's own commit.
        if (!store_->append(record, error)) {
          store_.reset(); // a new connection next time: the server may have restarted
          return failed(error);
        }
        mail_->post([report = forwarded_, done = seq] { report(done); });
        if (!file_->remove(seq, error)) {
          return failed(error);
        }
      }
    }
  }

private:
  void failed(const QString &error) {
    mail_->post([report = away_, error] { report(error); });
    retry_->start();
  }

  RecordTarget target_;
  QString path_;
  std::shared_ptr<Mailbox> mail_;
  std::function<void(qint64)> forwarded_;
  std::function<void(const QString &)> away_;
  std::unique_ptr<JournalFile> file_;
  std::unique_ptr<RecordStore> store_;
  QTimer *retry_;
};

// Threads left stuck on a database at exit: kept reachable, never joined. The list itself is
// never destroyed, so it still holds them when the process's last checks run at exit.
std::vector<QThread *> &abandonedThreads() {
  static auto *threads = new std::vector<QThread *>;
  return *threads;
}

QThread *startThread(const char *name, QObject *worker) {
  auto *thread = new QThread;
  thread->setObjectName(QLatin1String(name));
  worker->moveToThread(thread);
  thread->start();
  return thread;
}

// Ends a worker's thread within waitMs; the worker goes on its own thread as the thread ends.
void stopThread(QThread *thread, QObject *worker, int waitMs) {
  if (thread == nullptr) {
    return;
  }
  thread->requestInterruption();
  worker->deleteLater();
  thread->quit();
  if (thread->wait(QDeadlineTimer(waitMs))) {
    delete thread;
  } else {
    abandonedThreads().push_back(thread);
  }
}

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

std::optional<int> recordsWaitingIn(const QString &path) {
  if (!QFileInfo::exists(path)) {
    return 0;
  }
  QString error;
  const auto file = JournalFile::open(path, error);
  return file ? file->count() : std::nullopt;
}

Journal::Journal(JournalSettings settings, TimerFactory &timers)
    : settings_(std::move(settings)), timers_(timers), home_(std::make_unique<QObject>()),
      mail_(std::make_shared<Mailbox>(home_.get())) {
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
      [this](qint64 seq) { forwardedOne(seq); }, [this](const QString &error) { away(error); });
  writer_ = writer;
  forwarder_ = forwarder;
  writerThread_ = startThread("ssi-journal", writer);
  forwarderThread_ = startThread("ssi-forwarder", forwarder);
}

Journal::~Journal() {
  mail_->close();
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
    openFailed(QStringLiteral("cannot reach the records at %1: no answer within %2 s")
                   .arg(settings_.target.describe())
                   .arg(settings_.openTimeoutMs / 1000.0));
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
  if (away_) {
    done(Kept{Kept::Where::Journal, awayError_});
    return;
  }
  waiters_[seq] =
      Waiter{std::move(done), startTimer(settings_.promptMs, [this, seq] { promptPassed(seq); })};
  postTo(forwarder_, [forwarder = static_cast<Forwarder *>(forwarder_)] { forwarder->pump(); });
}

void Journal::promptPassed(qint64 seq) {
  auto waiter = takeOut(waiters_, seq);
  if (!waiter) {
    return;
  }
  waiter->done(
      Kept{Kept::Where::Journal, QStringLiteral("the records at %1 did not answer within %2 s")
                                     .arg(settings_.target.describe())
                                     .arg(settings_.promptMs / 1000.0)});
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

void Journal::away(const QString &error) {
  dropSpentTimers();
  away_ = true;
  awayError_ = error;
  auto waiting = std::exchange(waiters_, {});
  for (auto &[seq, waiter] : waiting) {
    waiter.done(Kept{Kept::Where::Journal, error});
  }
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
  postTo(writer, [writer, mail = mail_, done = std::move(settling->done)]() mutable {
    // A journal that cannot be counted is not said to be empty.
    const int waiting = writer->file ? writer->file->count().value_or(1) : 0;
    mail->post([done = std::move(done), waiting] { done(waiting); });
  });
}

} // namespace ssi::production
