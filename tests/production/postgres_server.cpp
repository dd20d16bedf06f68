#include "postgres_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ssi::test {

namespace {

const QString kBin = QStringLiteral("/usr/lib/postgresql/15/bin/");

bool asRoot() { return ::geteuid() == 0; }

// Hands a path to nobody, who runs the server when the tests run as root.
bool giveToNobody(const QString &path) {
  if (!asRoot()) {
    return true;
  }
  const passwd *pw = ::getpwnam("nobody");
  return pw != nullptr && ::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0;
}

} // namespace

PostgresServer::PostgresServer() = default;

PostgresServer::~PostgresServer() {
  thaw();
  stop();
}

bool PostgresServer::installed() {
  return QFileInfo(kBin + QStringLiteral("initdb")).isExecutable() &&
         QFileInfo(kBin + QStringLiteral("pg_ctl")).isExecutable();
}

bool PostgresServer::run(const QString &program, const QStringList &args, QString &error) const {
  QProcess p;
  p.setWorkingDirectory(dir_.path());
  p.setProcessChannelMode(QProcess::MergedChannels);
  if (asRoot()) {
    p.start(QStringLiteral("runuser"), QStringList{QStringLiteral("-u"), QStringLiteral("nobody"),
                                                   QStringLiteral("--"), kBin + program} +
                                           args);
  } else {
    p.start(kBin + program, args);
  }
  if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll()) +
            p.errorString();
    return false;
  }
  return true;
}

bool PostgresServer::start(const QString &database, QString &error) {
  if (!dir_.isValid() || !giveToNobody(dir_.path())) {
    error = QStringLiteral("cannot prepare the temporary folder");
    return false;
  }
  const QString pwFile = dir_.filePath(QStringLiteral("pw"));
  {
    QFile f(pwFile);
    if (!f.open(QIODevice::WriteOnly) || f.write(kPassword) < 0) {
      error = QStringLiteral("cannot write the password file");
      return false;
    }
  }
  if (!giveToNobody(pwFile)) {
    error = QStringLiteral("cannot hand the password file to nobody");
    return false;
  }
  const QString data = dir_.filePath(QStringLiteral("data"));
  if (!run(QStringLiteral("initdb"),
           {QStringLiteral("-D"), data, QStringLiteral("-U"), QString::fromLatin1(kUser),
            QStringLiteral("--auth=scram-sha-256"), QStringLiteral("--pwfile=") + pwFile,
            QStringLiteral("--no-locale"), QStringLiteral("-E"), QStringLiteral("UTF8"),
            QStringLiteral("--no-sync")},
           error)) {
    return false;
  }
  QFile::remove(pwFile);
  {
    QFile conf(data + QStringLiteral("/postgresql.conf"));
    if (!conf.open(QIODevice::Append)) {
      error = QStringLiteral("cannot extend postgresql.conf");
      return false;
    }
    conf.write(QStringLiteral("\nlisten_addresses = ''\nunix_socket_directories = '%1'\n"
                              "port = %2\nfsync = off\n")
                   .arg(dir_.path())
                   .arg(kPort)
                   .toUtf8());
  }
  if (!startCluster(error)) {
    return false;
  }
  return createDatabase(database, error);
}

bool PostgresServer::startCluster(QString &error) {
  if (!run(QStringLiteral("pg_ctl"),
           {QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-l"),
            dir_.filePath(QStringLiteral("server.log")), QStringLiteral("-w"), QStringLiteral("-t"),
            QStringLiteral("60"), QStringLiteral("start")},
           error)) {
    return false;
  }
  running_ = true;
  return true;
}

bool PostgresServer::restart(QString &error) { return running_ || startCluster(error); }

bool PostgresServer::createDatabase(const QString &database, QString &error) const {
  return exec(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE \"%1\"").arg(database),
              error);
}

bool PostgresServer::exec(const QString &database, const QString &sql, QString &error,
                          QVariant *first) const {
  const QString name = QStringLiteral("postgres-server-setup");
  bool done = false;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    db.setHostName(dir_.path());
    db.setPort(kPort);
    db.setUserName(QString::fromLatin1(kUser));
    db.setPassword(QString::fromLatin1(kPassword));
    db.setDatabaseName(database);
    if (db.open()) {
      QSqlQuery q(db);
      done = q.exec(sql);
      if (!done) {
        error = q.lastError().text();
      } else if (first != nullptr) {
        *first = q.next() ? q.value(0) : QVariant();
      }
      db.close();
    } else {
      error = db.lastError().text();
    }
  }
  QSqlDatabase::removeDatabase(name);
  return done;
}

void PostgresServer::stop() {
  if (!running_) {
    return;
  }
  running_ = false;
  QString ignored;
  (void)run(QStringLiteral("pg_ctl"),
            {QStringLiteral("-D"), dir_.filePath(QStringLiteral("data")), QStringLiteral("-m"),
             QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
            ignored);
}

namespace {

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
  for (const QString &entry : entries) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) {
      continue;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
      continue;
    }
    // "pid (comm) state ppid ...": comm may hold blanks, so count from the last ')'.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> after = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (after.size() > 1 && after[1].toInt() == parent) {
      children.push_back(pid);
    }
  }
  return children;
}

} // namespace

bool PostgresServer::freeze(QString &error) {
  QFile pidFile(dir_.filePath(QStringLiteral("data/postmaster.pid")));
  if (!running_ || !pidFile.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("the server is not running");
    return false;
  }
  const pid_t postmaster = pidFile.readLine().trimmed().toInt();
  if (postmaster <= 0 || ::kill(postmaster, SIGSTOP) != 0) {
    error = QStringLiteral("cannot stop the postmaster");
    return false;
  }
  frozen_.push_back(postmaster);
  // The postmaster stopped first starts no new backend meanwhile.
  for (const pid_t child : childrenOf(postmaster)) {
    if (::kill(child, SIGSTOP) == 0) {
      frozen_.push_back(child);
    }
  }
  return true;
}

void PostgresServer::thaw() {
  for (const pid_t pid : frozen_) {
    ::kill(pid, SIGCONT);
  }
  frozen_.clear();
}

QString PostgresServer::url(const QString &database) const {
  return QStringLiteral("postgresql://%1@%2:%3/%4")
      .arg(QString::fromLatin1(kUser), QString::fromLatin1(QUrl::toPercentEncoding(dir_.path())),
           QString::number(kPort), database);
}

} // namespace ssi::test
