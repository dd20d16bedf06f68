// A throw-away PostgreSQL server of Debian's postgresql package: a cluster in a temporary folder,
// listening only on a Unix socket in that folder, stopped and removed at the end. The server
// refuses to run as root, so under root it runs as the unprivileged user nobody.
#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <sys/types.h>

#include <memory>
#include <vector>

namespace ssi::test {

class PostgresServer {
public:
  static constexpr int kPort = 54329;
  static constexpr const char *kUser = "ssi";
  static constexpr const char *kPassword = "line-secret-7";

  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer &) = delete;
  PostgresServer &operator=(const PostgresServer &) = delete;

  // Whether the server binaries are installed at all.
  [[nodiscard]] static bool installed();
  // Initialises and starts the cluster (password authentication for every connection) and
  // creates `database`; false with the reason in error.
  [[nodiscard]] bool start(const QString &database, QString &error);
  void stop();
  // Starts the stopped cluster again, with its databases.
  [[nodiscard]] bool restart(QString &error);
  // A server that hangs: the postmaster and every process it started get SIGSTOP, so connections
  // are accepted by the kernel and nothing answers. thaw() lets them go on (also on destruction).
  [[nodiscard]] bool freeze(QString &error);
  void thaw();
  // Another database on the running server.
  [[nodiscard]] bool createDatabase(const QString &database, QString &error) const;
  // Runs one statement in `database` as the server's user; the first row's first value, when
  // asked for, in *first.
  [[nodiscard]] bool exec(const QString &database, const QString &sql, QString &error,
                          QVariant *first = nullptr) const;

  // The folder holding the socket (the libpq host).
  [[nodiscard]] QString socketDir() const { return dir_.path(); }
  // A --record value for `database` on this server, the socket folder %2F-encoded as host.
  [[nodiscard]] QString url(const QString &database) const;

private:
  [[nodiscard]] bool run(const QString &program, const QStringList &args, QString &error) const;
  [[nodiscard]] bool startCluster(QString &error);

  QTemporaryDir dir_;
  bool running_ = false;
  std::vector<pid_t> frozen_;
};

// One server for a whole suite, with database "line": started before its first test, gone after
// its last. A test skips when the server binaries are absent and fails when the server did not
// start; a suite's own SetUp calls this one first and stops when it skipped or failed.
class SharedPostgres : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!PostgresServer::installed()) {
      return;
    }
    server_ = std::make_unique<PostgresServer>();
    if (!server_->start(QStringLiteral("line"), startError_)) {
      server_.reset();
    }
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!PostgresServer::installed()) {
      GTEST_SKIP() << "PostgreSQL 15 server binaries absent (Debian package postgresql)";
    }
    ASSERT_TRUE(server_) << "the PostgreSQL server did not start: " << startError_.toStdString();
  }
  [[nodiscard]] bool ready() const { return !IsSkipped() && !HasFailure(); }

  static inline std::unique_ptr<PostgresServer> server_;
  static inline QString startError_;
};

} // namespace ssi::test
