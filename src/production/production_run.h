// A production run: the stations of one `ssi-cli program`, the records they share, the serial
// numbers typed for them, the count, the lines printed and the summary at the end.
#pragma once

#include "production/records.h"
#include "production/station.h"

#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ssi::production {

enum class RunResult : std::uint8_t { AllVerified, NotAllVerified };

struct RunSettings {
  std::optional<int> count; // attempts in all, whatever their result; none: until stopped
  bool json = false;        // one JSON object a line instead of text
  // Stations start and end with their cables: a run without a station waits for one, and
  // ends only when stopped, counted out or out of serial numbers.
  bool cablesComeAndGo = false;
};

// Where the run's words go and where its time comes from.
struct RunIo {
  std::function<void(const QString &line)> out;    // results: a line each
  std::function<void(const QString &message)> err; // messages and prompts for people
  std::function<std::int64_t()> nowMs;             // monotonic
  std::function<QDateTime()> utcNow;
};

class ProductionRun final : public StationHost {
public:
  // The store must outlive the run.
  ProductionRun(RunSettings settings, RecordStore &store, RunIo io);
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

  // Ctrl+C: the first lets attempts under way finish, the second ends everything at once.
  void requestStop();

  // Standard input, for the serial numbers.
  void lineArrived(const QString &line);
  void inputClosed();

  // Runs once, after the summary: AllVerified when every attempt was verified and recorded,
  // NotAllVerified otherwise (also when an encoder was left half done by a second Ctrl+C).
  std::function<void(RunResult)> onFinished;

  [[nodiscard]] bool finished() const { return finished_; }
  [[nodiscard]] int attempts() const { return attempts_; }
  [[nodiscard]] const std::vector<std::unique_ptr<Station>> &stations() const { return stations_; }

  // StationHost
  [[nodiscard]] std::optional<int> claimAttempt(Station &station) override;
  void requestSerial(Station &station) override;
  void attemptFinished(Station &station, int encoder, const Record &record) override;
  void say(const QString &message) override;
  void stationStopped(Station &station) override;
  [[nodiscard]] std::int64_t nowMs() override { return io_.nowMs(); }
  [[nodiscard]] QDateTime utcNow() override { return io_.utcNow(); }

private:
  struct Tally {
    int programmed = 0;
    int refused = 0; // refused by the encoder, or of the wrong type
    int failed = 0;  // verify failed, no answer, link lost
  };

  void stopAll(bool finishCurrent);
  [[nodiscard]] bool ending() const;
  void finishWhenAllStopped();
  [[nodiscard]] bool firstOfItsName(const Station &station) const;
  [[nodiscard]] Tally tallyOf(const QString &name) const;
  void serveSerials();
  void prompt();
  void printLine(int encoder, const Record &record);
  void finish();
  [[nodiscard]] RunResult result() const;

  RunSettings settings_;
  RecordStore &store_;
  RunIo io_;
  std::vector<std::unique_ptr<Station>> stations_;
  std::map<const Station *, Tally> tallies_;
  int claimed_ = 0;
  int attempts_ = 0;
  int stopRequests_ = 0;
  bool recordFailed_ = false;
  bool interrupted_ = false; // stopped at once in the middle of an encoder
  bool started_ = false;
  bool finished_ = false;

  std::deque<Station *> waitingForSerial_;
  std::deque<QString> lines_;
  bool inputClosed_ = false;
  const Station *prompted_ = nullptr;
};

} // namespace ssi::production
