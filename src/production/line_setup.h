// What every driver of a production run does the same way (`ssi-cli program`, the server's
// program.start): the parameter file read and checked, the facts every record of the run holds,
// a station's settings, the records opened, and the run with the stations' states it keeps beside
// the records. Only the ports, the serial numbers' source and what people see differ.
#pragma once

#include "platform/timer.h"
#include "production/production_run.h"
#include "production/records.h"
#include "production/station_states.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ssi::production {

// What a run is asked for, as program's options say it.
struct LineOptions {
  QString file; // the parameter file
  bool allowDraft = false;
  QString operatorName;
  QString toolVersion;
  std::optional<int> count;
  std::optional<SerialRange> serialFrom;
  bool rework = false;
  int answerTimeoutMs = client::Client::kDefaultTimeoutMs;
  int alignTimeoutMs = 60000;
};

// The run's parameter file, taken.
struct LineFile {
  Configuration configuration;
  QString part;
  std::optional<std::int32_t> revision;
};

// Reads and checks the file: nullopt with why in error when it breaks a rule, cannot be read, or
// is a draft that was not allowed (the refusal names allowDraftOption, which allows it).
[[nodiscard]] std::optional<LineFile> readLineFile(const QString &path, bool allowDraft,
                                                   const QString &allowDraftOption, QString &error);

// The run's settings with what every record holds alike: a new run id, this host, the file and
// its SHA-256. Labels and certificates are the caller's to add.
[[nodiscard]] RunSettings lineRunSettings(const LineOptions &options, const LineFile &file);

// A station of the run. askSerial: it asks for a serial number before each encoder.
[[nodiscard]] StationSettings lineStationSettings(const LineOptions &options, const LineFile &file,
                                                  const QString &name, const QString &cable,
                                                  bool askSerial);

// Opens where records go and answers later with the sink, or with why it cannot.
using RecordsOpened = std::function<void(std::unique_ptr<RecordSink>, const QString &)>;
using RecordOpener = std::function<void(const RecordTarget &, TimerFactory &, RecordsOpened)>;

// The records of a run: the opener's sink when one is given, the journal otherwise. `sink` holds
// it from the start (the journal) or once the opener answers; opened runs later with the error,
// empty when the records are open. Dropping `sink` before then drops the opening.
void openLineRecords(const RecordTarget &target, TimerFactory &timers, const RecordOpener &opener,
                     std::unique_ptr<RecordSink> &sink,
                     std::function<void(const QString &error)> opened);

// A run and its stations' states, which the run tells everything and which outlive it: the run's
// stations report while the run is destroyed.
class LineRun {
public:
  // The sink, the reporter and the timers must outlive this.
  LineRun(RunSettings settings, RecordSink &sink, RunReporter &reporter, RunClock clock,
          TimerFactory &timers);
  ~LineRun();
  LineRun(const LineRun &) = delete;
  LineRun &operator=(const LineRun &) = delete;

  [[nodiscard]] ProductionRun &run() { return *run_; }
  [[nodiscard]] const ProductionRun &run() const { return *run_; }
  [[nodiscard]] const StationStates &states() const { return *states_; }
  // The run's stations start, and the states are kept from now on.
  void start();

private:
  std::unique_ptr<StationStates> states_;
  std::unique_ptr<ProductionRun> run_;
};

} // namespace ssi::production
