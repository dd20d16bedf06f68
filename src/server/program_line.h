// program.start's production run: the line of `ssi-cli program` on slots of the server, set up as
// program sets it up (the same file checks, records, journal and stations' states), its events
// told as notifications with the JSON of `program --json`. Serial numbers are allocated from the
// records (serial_from) or given one by one by program.serial (ask_serial), as typed lines are to
// `program --ask-serial`.
#pragma once

#include "platform/serial_port.h"
#include "platform/timer.h"
#include "production/line_setup.h"

#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ssi::server {

// What program.start asks for, its params checked.
struct LinePlan {
  production::LineOptions options;
  production::LineFile file;
  production::RecordTarget target;
  bool askSerial = false;
};

// What the server gives every run besides the params.
struct LineDefaults {
  QString toolVersion;
  int answerTimeoutMs = 1000;
};

// The plan of program.start's params (their names and types already checked), or why not.
[[nodiscard]] std::variant<LinePlan, QString> linePlan(const QJsonObject &params,
                                                       const LineDefaults &defaults);

// "after_attempt", "end_waits", "now"; nullopt for any other word.
[[nodiscard]] std::optional<production::Station::StopMode> stopModeFromName(const QString &name);

class ProgramLine final : public production::RunReporter {
public:
  // A notification for the connection that started the run: its method and params.
  using Notify = std::function<void(const QString &method, const QJsonObject &params)>;

  ProgramLine(LinePlan plan, TimerFactory &timers, Notify notify,
              std::function<std::int64_t()> nowMs);
  ~ProgramLine() override;
  ProgramLine(const ProgramLine &) = delete;
  ProgramLine &operator=(const ProgramLine &) = delete;

  // Opens the records (the opener's when given); opened later with the error, empty when open.
  void open(const production::RecordOpener &opener, std::function<void(const QString &)> opened);
  // One station of the run: its slot's name, port and cable's USB serial number (empty when
  // the port has none).
  struct StationPort {
    QString name;
    SerialPort *port = nullptr;
    QString cable;
  };
  // The run, with one station a port; the ports are open and outlive the line. Then start()
  // starts it.
  void addStations(const std::vector<StationPort> &stations);
  void start();
  // Stopped before it started, it never starts.
  void stop(production::Station::StopMode mode);
  // A serial number for the station that waits first; false when the run takes none.
  bool serial(const QString &serial);

  [[nodiscard]] bool started() const { return line_ != nullptr; }
  [[nodiscard]] const std::optional<production::RunResult> &result() const { return result_; }
  [[nodiscard]] bool stopped() const { return stops_ > 0; }
  [[nodiscard]] bool asksSerials() const { return plan_.askSerial; }
  // The run and each station: its state, the attempt under way, its tallies; the summary once
  // it has ended.
  [[nodiscard]] QJsonObject status() const;
  [[nodiscard]] QJsonObject startedJson() const;

  // Runs once, from inside the run: it must not destroy the line there.
  std::function<void(production::RunResult)> onFinished;

  // production::RunReporter
  void event(const production::RunEvent &event) override;
  void say(const QString &message) override;
  void summary(const production::RunSummary &summary) override;

private:
  LinePlan plan_;
  TimerFactory &timers_;
  Notify notify_;
  std::function<std::int64_t()> nowMs_;
  production::RunSettings settings_; // made at once: the run's id is known before it starts
  int stops_ = 0;
  int stopRequests_ = 0; // as program's Ctrl+C
  std::optional<production::RunResult> result_;
  QJsonObject summary_;
  std::unique_ptr<production::RecordSink> sink_; // outlives the run
  std::unique_ptr<production::LineRun> line_;
};

} // namespace ssi::server
