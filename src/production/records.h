// The production records: one row per encoder attempt, kept through Qt SQL in an SQLite file or
// in a PostgreSQL database shared by the stations of a line.
#pragma once

#include "production/record.h"
#include "production/serials.h"
#include "production/station_state.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QSqlDatabase;
class QSqlError;
class QSqlQuery;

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
  // The Qt SQL driver of these records.
  [[nodiscard]] QString driver() const;
  // A connection named `name` to these records, not opened yet; an SQLite file takes
  // `sqliteOptions` as its connect options.
  [[nodiscard]] QSqlDatabase addConnection(const QString &name, const QString &sqliteOptions) const;
};

inline constexpr const char *kDefaultRecordPath = "ssi-records.sqlite";

// Parses a --record value; nullopt with a reason in error when it is malformed.
[[nodiscard]] std::optional<RecordTarget> parseRecordTarget(const QString &text, QString &error);

// Why the records database did not take a row.
enum class Refusal : std::uint8_t {
  None,
  Unreachable, // no connection, or the file is locked by another program: try the row again later
  Database,    // the database is there and takes no record now (its table is not ours any more,
               // no right to write, full): a person must act, then every row goes in
  Row,         // the database takes other rows but not this one
};

class RecordStore {
public:
  ~RecordStore();
  RecordStore(const RecordStore &) = delete;
  RecordStore &operator=(const RecordStore &) = delete;

  // Connects, creates the table on first use and brings a table of an older ssi-cli up to date
  // (columns added, rows kept); nullptr with the reason in error. Blocks while it connects (at
  // most the target's connect timeout for PostgreSQL).
  [[nodiscard]] static std::unique_ptr<RecordStore> open(const RecordTarget &target, QString &error,
                                                         Refusal *why = nullptr);

  // Inserts and commits one row; false with the reason in error. A record whose (run, attempt)
  // is already there is not added again, and that is success: a retry never makes a second row.
  // refusal() then says why not.
  [[nodiscard]] bool append(const Record &record, QString &error);
  [[nodiscard]] Refusal refusal() const { return refusal_; }

  // What keeps the table from taking records (the table, a column or the unique index on (run,
  // attempt) gone), in words that say what to do; empty when nothing does, or when the database
  // cannot be asked (then unreachable is set).
  [[nodiscard]] QString tableProblem(bool *unreachable = nullptr);

  // Rows at or after since (all without it), oldest first; nullopt with the reason in error.
  // A column missing from the table is listed empty and named in *missing.
  [[nodiscard]] std::optional<std::vector<Record>>
  list(const std::optional<QDateTime> &since, QString &error, QStringList *missing = nullptr);

  // The latest record that verified serial; error set when the records cannot be asked.
  [[nodiscard]] SerialLookup lookUpSerial(const QString &serial);
  // That record whole; nullopt with error empty when serial was never verified.
  [[nodiscard]] std::optional<Record> verifiedRecord(const QString &serial, QString &error);
  // The next number of range after every one handed out from it before, skipping any serial that
  // a record shows verified, kept in the table of serial numbers handed out for run and station
  // in one transaction; two stores allocating at once never get the same.
  [[nodiscard]] Allocation allocateSerial(const SerialRange &range, const QString &run,
                                          const QString &station);

  // Replaces the rows of these stations in the stations' table (made on first use, beside the
  // records' table, which it leaves alone); false with the reason in error.
  [[nodiscard]] bool putStationStates(const std::vector<StationState> &states, QString &error);

  // Makes or replaces the views for dashboards (ssi_results_hourly, ssi_first_pass,
  // ssi_failures) over the records' table; false with the reason in error. Not part of opening:
  // a view keeps PostgreSQL from dropping a column of its table, which a person mending the
  // table may need to do.
  [[nodiscard]] bool createViews(QString &error);

  [[nodiscard]] const RecordTarget &target() const { return target_; }

private:
  RecordStore(RecordTarget target, QString connection);
  [[nodiscard]] bool createOrUpgrade(QString &error);
  [[nodiscard]] bool upgradeLocked(QString &error);

  [[nodiscard]] std::optional<QStringList> existingColumns();
  [[nodiscard]] std::optional<bool> hasUniqueKey();
  [[nodiscard]] bool answers();
  [[nodiscard]] bool hasIdentityColumns();
  [[nodiscard]] Refusal classify(const QSqlError &failure);

  RecordTarget target_;
  QString connection_;
  Refusal refusal_ = Refusal::None;
  bool stationsTableMade_ = false;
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
// back, nullopt when the array is not such a row (a value of the wrong type included).
[[nodiscard]] QJsonArray recordToRow(const Record &record);
[[nodiscard]] std::optional<Record> recordFromRow(const QJsonArray &row);
// Why recordFromRow refuses the row, naming the column; empty when it takes it.
[[nodiscard]] QString rowProblem(const QJsonArray &row);
// The columns of a record for a SELECT, in the order of the CSV, times as UTC text; and the
// record in a row of such a query, its columns from `first` on.
[[nodiscard]] QString recordSelectList(bool postgres);
[[nodiscard]] Record recordFromQuery(const QSqlQuery &query, int first = 0);
// The PostgreSQL channel told of every record added, for those who watch the line.
inline constexpr const char *kRecordsChannel = "ssi_records";

// The rows as aligned text for people.
[[nodiscard]] QString recordsToText(const std::vector<Record> &records);

} // namespace ssi::production
