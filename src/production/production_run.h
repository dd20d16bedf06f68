// A production run: the stations of one `ssi-cli program`, where their records go, the serial
// numbers typed for them, the count and the tally. What people see is the reporter's business.
#pragma once

#include "production/certificate.h"
#include "production/label.h"
#include "production/record_sink.h"
#include "production/serials.h"
#include "production/station.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ssi::production {

enum class RunResult : std::uint8_t { AllVerified, NotAllVerified };

// The longest a serial number may be, in characters.
inline constexpr qsizetype kMaxSerialLength = 100;

// One line of input as a serial number: the line without a trailing CR and surrounding blanks,
// or the reason it is refused (empty serial and empty reason for a blank line).
struct SerialLine {
  QString serial;
  QString refused;
};
[[nodiscard]] SerialLine serialFromLine(const QByteArray &line);

struct RunSettings {
  std::optional<int> count; // attempts in all, whatever their result; none: until stopped
  // What every record of the run holds alike: run, operatorName, host, toolVersion, file,
  // fileSha256, part, revision.
  Record facts;
  int settleTimeoutMs = 10000; // at the end, for results still on their way to the database
  // Stations start and end with their cables: a run without a station waits for one, and
  // ends only when stopped, counted out or out of serial numbers.
  bool cablesComeAndGo = false;
  // Serial numbers allocated from here rather than scanned (the stations ask for one each).
  std::optional<SerialRange> serialFrom = std::nullopt;
  bool rework = false; // a scanned serial number verified before may be programmed again
  // Where every verified encoder's label goes; none: no labels. Outlives the run.
  LabelPrinter *labelPrinter = nullptr;
  // Where every verified encoder's certificate is written; none: no certificates. Outlives the
  // run.
  CertificateWriter *certificates = nullptr;
};

// One thing that happened at a station, for the reporters: the event every listener gets, and
// for Recorded the record itself.
struct RunEvent : procedures::Event {
  const Record *record = nullptr; // Recorded only
  Kept kept;                      // Recorded only
};

struct StationTally {
  QString station;
  QString port;
  int programmed = 0;
  int refused = 0;   // refused by the encoder
  int wrongType = 0; // not of the file's type
  int failed = 0;    // verify failed, no answer, link lost
};

struct RunSummary {
  QString run;
  int encoders = 0;
  StationTally all;
  std::vector<StationTally> stations;
  int waiting = 0; // results kept locally that have not reached the records database
  QDateTime time;
};

// {"event": "summary", ...}: the one JSON rendering of a summary, the last line of a run's events.
[[nodiscard]] QJsonObject summaryJson(const RunSummary &summary);

// Where the run's words go: the command line prints them as text or as JSON Lines.
class RunReporter {
public:
  virtual ~RunReporter() = default;
  virtual void event(const RunEvent &event) = 0;
  // A message for people (a prompt, a lost port, a refused serial number).
  virtual void say(const QString &message) = 0;
  virtual void summary(const RunSummary &summary) = 0;
};

// Where the run's time comes from.
struct RunClock {
  std::function<std::int64_t()> nowMs; // monotonic
  std::function<QDateTime()> utcNow;
};

class ProductionRun final : public StationHost {
public:
  // The sink and the reporters must outlive the run.
  ProductionRun(RunSettings settings, RecordSink &sink, RunReporter &reporter, RunClock clock);
  // Another reporter, told everything after those added before it.
  void addReporter(RunReporter &reporter) { reporters_.push_back(&reporter); }
  ~ProductionRun() override;
  ProductionRun(const ProductionRun &) = delete;
  ProductionRun &operator=(const ProductionRun &) = delete;

  // The port is open; port and timers outlive the run. Added after start(), the station starts
  // at once.
  Station &addStation(StationSettings settings, SerialPort &port, TimerFactory &timers);
  void start();
  // Its cable has gone: the station takes no more encoders; an attempt under way ends first (as
  // link lost, its port being gone). The run goes on.
  void endStation(Station &station);
  // False once the run is ending: no new station is wanted.
  [[nodiscard]] bool takesStations() const { return !finished_ && !ending(); }

  // Ctrl+C: the first lets writes under way finish and ends every wait; the second ends
  // everything at once.
  void requestStop();

  // Standard input, for the serial numbers: one line each, without its line feed.
  void lineArrived(const QByteArray &line);
  void inputClosed();
  // A station of this name reads its serial numbers from a scanner of its own and never from
  // standard input; one that comes again under the name (its cable plugged in again) too.
  void addScanner(const QString &station);
  void scannerLineArrived(const QString &station, const QByteArray &line);
  // The scanner would not open or is lost: for its station as standard input closed is for the
  // others. The other stations go on.
  void scannerClosed(const QString &station);

  // Runs once, after the summary: AllVerified when every encoder was programmed and verified and
  // every result reached the records database; NotAllVerified otherwise (also when an encoder was
  // left undone by Ctrl+C, or no serial number ever came).
  std::function<void(RunResult)> onFinished;

  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] int attempts() const { return attempts_; }
  [[nodiscard]] const std::vector<std::unique_ptr<Station>> &stations() const { return stations_; }
  // What the station's attempts came to so far.
  [[nodiscard]] StationTally tally(const Station &station) const;

  // StationHost
  [[nodiscard]] std::optional<int> claimAttempt(Station &station) override;
  void requestSerial(Station &station) override;
  void keep(Station &station, const Record &record, std::function<void()> kept) override;
  void label(Station &station, const Record &record, std::function<void()> done) override;
  [[nodiscard]] bool printsLabels() const override { return settings_.labelPrinter != nullptr; }
  void certificate(Station &station, const Record &record, std::function<void()> done) override;
  [[nodiscard]] bool writesCertificates() const override {
    return settings_.certificates != nullptr;
  }
  void event(Station &station, procedures::Event::Kind event, int attempt) override;
  void say(const QString &message) override;
  void stationStopped(Station &station) override;
  [[nodiscard]] std::int64_t nowMs() override { return clock_.nowMs(); }
  [[nodiscard]] QDateTime utcNow() override { return clock_.utcNow(); }

private:
  void stopAll(Station::StopMode mode);
  // A record kept again with a step's result set (its label, its certificate).
  void keepAgain(const Record &record, const std::function<void()> &done);
  [[nodiscard]] bool ending() const;
  void serveSerials();
  // A serial number goes to its station once the gate lets it; a refused one is said, and the
  // station waits for the next.
  void handOut(Station *station, const QString &serial);
  void allocateFor(Station *station);
  void granted(Station *station, const SerialGrant &grant);
  void prompt();
  // True when the station has a scanner of its own: it now waits for that scanner's next line.
  bool waitAtScanner(Station *station);
  void serveScanner(const QString &name);
  void recorded(Station *station, const Record &record, const Kept &kept,
                const std::function<void()> &stationKept);
  void maybeFinish();
  void summarise(int waiting);
  [[nodiscard]] RunResult result(int waiting) const;

  RunSettings settings_;
  RecordSink &sink_;
  std::vector<RunReporter *> reporters_;
  void tell(const RunEvent &event);
  void tellStep(RunEvent::Kind kind, const Record &record, const QString &result,
                const QString &error, const QString &path);
  RunClock clock_;
  std::vector<std::unique_ptr<Station>> stations_;
  std::map<const Station *, StationTally> tallies_;
  int claimed_ = 0;
  int attempts_ = 0;
  int keeping_ = 0;     // records handed to the sink and not yet answered
  int keptLocally_ = 0; // answered as kept in the journal only
  int stopRequests_ = 0;
  std::int64_t stoppedAtMs_ = 0; // the first stop request, on the run's clock
  bool recordFailed_ = false;
  bool notInDatabase_ = false; // a result was kept locally only
  bool interrupted_ = false;   // an encoder was left undone
  bool noSerials_ = false;     // the input closed before any serial number came
  bool started_ = false;
  bool settling_ = false;
  bool finished_ = false;
  QString lastKeptError_;
  // Callbacks from the sink check it: the run may be gone by then.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  std::deque<Station *> waitingForSerial_;
  std::deque<QString> lines_;
  int serialsTaken_ = 0;
  bool inputClosed_ = false;
  const Station *prompted_ = nullptr;
  std::unique_ptr<SerialGate> gate_;
  // The serial numbers scanned at each station with a scanner of its own, by station name.
  struct Scanner {
    std::deque<QString> lines;
    Station *waiting = nullptr;
    bool prompted = false;
    bool closed = false;
    int taken = 0;
  };
  std::map<QString, Scanner> scanners_;
  std::map<const Station *, SerialGrant> grants_; // the serial number each station was given
  std::map<const Station *, Record> lastKept_;    // each station's last record, as kept
  bool allocationFailed_ = false;
};

} // namespace ssi::production
