// The production records: one row per encoder attempt, kept through Qt SQL in an SQLite file or
// in a PostgreSQL database shared by the stations of a line.
#pragma once

#include "production/record.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ssi::production {

// Where the records go, as given to --record: a file path, or
// postgresql://USER@HOST[:PORT]/DB with libpq's ?host=/socket/dir&port=N or a %2F-encoded
// socket directory as host, and libpq's other connection parameters (sslmode=require,
// connect_timeout=5, ...). A password is refused: libpq takes it from PGPASSWORD or ~/.pgpass.
struct RecordTarget {
  enum class Kind : std::uint8_t { Sqlite, Postgres };
  Kind kind = Kind::Sqlite;
  QString path; // SQLite file
  QString user;
  QString host; // a name, an address or a socket directory
  int port = -1;
  QString database;
  // libpq parameters beyond the ones above, in the order given; connect_timeout is in
  // connectTimeoutSeconds.
  QList<QPair<QString, QString>> parameters;
  int connectTimeoutSeconds = 10;

  // For messages and for naming the journal: never holds a password (none is accepted).
  [[nodiscard]] QString describe() const;
  // The parameters for QSqlDatabase::setConnectOptions, each value quoted for libpq.
  [[nodiscard]] QString connectOptions() const;
};

inline constexpr const char *kDefaultRecordPath = "ssi-records.sqlite";

// Parses a --record value; nullopt with a reason in error when it is malformed.
[[nodiscard]] std::optional<RecordTarget> parseRecordTarget(const QString &text, QString &error);

class RecordStore {
public:
  ~RecordStore();
  RecordStore(const RecordStore &) = delete;
  RecordStore &operator=(const RecordStore &) = delete;

  // Connects, creates the table on first use and brings a table of an older ssi-cli up to date
  // (columns added, rows kept); nullptr with the reason in error. Blocks while it connects (at
  // most the target's connect timeout for PostgreSQL).
  [[nodiscard]] static std::unique_ptr<RecordStore> open(const RecordTarget &target,
                                                         QString &error);

  // Inserts and commits one row; false with the reason in error. A record whose (run, attempt)
  // is already there is not added again, and that is success: a retry never makes a second row.
  [[nodiscard]] bool append(const Record &record, QString &error);

  // Rows at or after since (all without it), oldest first; nullopt with the reason in error.
  [[nodiscard]] std::optional<std::vector<Record>> list(const std::optional<QDateTime> &since,
                                                        QString &error);

  [[nodiscard]] const RecordTarget &target() const { return target_; }

private:
  RecordStore(RecordTarget target, QString connection);
  [[nodiscard]] bool createOrUpgrade(QString &error);
  [[nodiscard]] bool upgradeLocked(QString &error);

  RecordTarget target_;
  QString connection_;
};

// --since: a date (midnight UTC) or a date and time (UTC unless it names its offset).
[[nodiscard]] std::optional<QDateTime> parseSince(const QString &text);

// The rows as CSV (RFC 4180: a header, CRLF line ends, fields quoted where they need it). A text
// cell that a spreadsheet would take for a formula (=, +, -, @, tab or CR first) gets a ' first;
// numbers are left as they are, a negative one included.
[[nodiscard]] QString recordsToCsv(const std::vector<Record> &records);
// One record as a JSON object with the CSV's column names; "before" is an object, absent values
// are null.
[[nodiscard]] QJsonObject recordToJson(const Record &record);
// One record as its column values in the CSV's order, exactly (the journal keeps it so); and
// back, nullopt when the array is not such a row.
[[nodiscard]] QJsonArray recordToRow(const Record &record);
[[nodiscard]] std::optional<Record> recordFromRow(const QJsonArray &row);
// The rows as aligned text for people.
[[nodiscard]] QString recordsToText(const std::vector<Record> &records);

} // namespace ssi::production
