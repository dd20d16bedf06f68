// One production station: a cable on which encoders are plugged one after another. Each encoder is
// one attempt, a table of steps run in order by a small engine: find it, identify it, read what it
// holds, align it if it needs it, write and verify, record, and wait until it is taken off. Every
// way an attempt can end goes through one finish point. All of it runs on the event loop over the
// client; several stations share one loop.
#pragma once

#include "client/client.h"
#include "config/field_rules.h"
#include "platform/serial_port.h"
#include "platform/timer.h"
#include "procedures/align.h"
#include "procedures/event.h"
#include "procedures/identify.h"
#include "procedures/presence.h"
#include "procedures/write.h"
#include "production/record.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ssi::production {

class Station;

// What a station needs from the run it belongs to.
class StationHost {
public:
  virtual ~StationHost() = default;
  // An encoder answered: may it be programmed? Its number in the run, or nullopt when the run
  // has had all the attempts it asked for.
  [[nodiscard]] virtual std::optional<int> claimAttempt(Station &station) = 0;
  // The station wants the next encoder's serial number: the host answers later through
  // Station::serialArrived or Station::serialUnavailable.
  virtual void requestSerial(Station &station) = 0;
  // An attempt has ended: the host makes its record durable and then calls kept, never inside
  // this call; it does not call it when the record could not be kept (and stops the station).
  virtual void keep(Station &station, const Record &record, std::function<void()> kept) = 0;
  // The record just kept is of a verified encoder: the host prints its label, when it prints
  // labels, and calls done once the label's result is kept, never inside this call. It does not
  // call it when the station stopped meanwhile.
  // Without labels nothing is printed; an override keeps done for later, hence by value.
  // NOLINTBEGIN(performance-unnecessary-value-param)
  virtual void label(Station & /*station*/, const Record & /*record*/,
                     std::function<void()> /*done*/) {}
  // NOLINTEND(performance-unnecessary-value-param)
  // Whether label() prints anything; without labels the station goes straight on.
  [[nodiscard]] virtual bool printsLabels() const { return false; }
  // Then its certificate, as label() its label: done once the result is kept, never inside this
  // call, and not when the station stopped meanwhile.
  // NOLINTBEGIN(performance-unnecessary-value-param)
  virtual void certificate(Station & /*station*/, const Record & /*record*/,
                           std::function<void()> /*done*/) {}
  // NOLINTEND(performance-unnecessary-value-param)
  [[nodiscard]] virtual bool writesCertificates() const { return false; }
  // Found, Aligning, Written, Verified, Failed, WaitingRemoval, Removed; one each time it
  // happens.
  virtual void event(Station &station, procedures::Event::Kind event, int attempt) = 0;
  // Something for the person at the station (a lost port, a refusal).
  virtual void say(const QString &message) = 0;
  // The station has stopped for good.
  virtual void stationStopped(Station &station) = 0;
  // Milliseconds on a monotonic clock, and the wall-clock time in UTC.
  [[nodiscard]] virtual std::int64_t nowMs() = 0;
  [[nodiscard]] virtual QDateTime utcNow() = 0;
};

struct StationSettings {
  QString name;
  Configuration configuration; // checked before any station starts
  QString cable;               // the cable's USB serial number, when the port has one
  bool askSerial = false;
  int answerTimeoutMs = client::Client::kDefaultTimeoutMs;
  // The pause between two answered presence polls (waiting for an encoder to be taken off, and
  // during an alignment); after a poll without an answer the time-out was pause enough. Swapped
  // encoders that hold the same are told apart only by the gap between them, so a gap longer than
  // this pause is always seen.
  int pollIntervalMs = 50;
  // The longest an alignment may take.
  int alignTimeoutMs = 60000;
  // The align request's own time-out; from then on the encoder is read every poll interval, so
  // one taken off or swapped ends its attempt at once, not at the end of the alignment's time.
  // The encoder answers the request only at the alignment's end, so this is the time without a
  // presence poll, kept as short as the poll interval.
  int alignCheckMs = 50;
  // For an encoder left programmed and verified: polls in a row without an answer before it
  // counts as taken off (a fresh encoder put in its place differs from it anyway, so one lost
  // answer must not make it look like the next one). Any other encoder counts as taken off at its
  // first missed answer: one with the same values cannot be told from it otherwise.
  int silentPollsForRemoval = 2;
  int reopenIntervalMs = 1000; // between attempts to open a port that was lost
};

class Station {
public:
  // The rows of an attempt, in the order they run; after AwaitRemoval the next encoder's turn
  // starts again at Serial.
  enum class Step : std::uint8_t {
    Serial,       // the next encoder's serial number, when asked for
    Find,         // polling until an encoder answers
    Identify,     // its device type against the file's
    ReadBefore,   // what it holds before anything is written
    Align,        // an unprogrammed multiturn encoder: the shaft is turned
    Write,        // the sets and the read-back
    Record,       // the result made durable
    Label,        // a verified encoder's label printed, and its result kept
    Certificate,  // a verified encoder's certificate written, and its result kept
    AwaitRemoval, // until it goes, or another takes its place
  };

  enum class Phase : std::uint8_t {
    Idle,       // not started
    NeedSerial, // waiting for the next serial number
    Waiting,    // polling for an encoder
    Attempt,    // programming one (Identify to Record)
    Removal,    // waiting until it is taken off
    Reopening,  // the port was lost; trying to open it again
    Stopped,
  };

  enum class StopMode : std::uint8_t {
    AfterAttempt, // no new encoder; an attempt under way runs to its end
    EndWaits,     // a write under way finishes; every wait (alignment included) ends now
    Now,          // everything ends now
  };

  // The port is open when start() is called; the station reopens it after a lost link.
  Station(StationSettings settings, SerialPort &port, TimerFactory &timers, StationHost &host);
  Station(const Station &) = delete;
  Station &operator=(const Station &) = delete;
  ~Station();

  void start();
  void stop(StopMode mode);

  void serialArrived(const QString &serial);
  void serialUnavailable(); // no more input: the station stops

  [[nodiscard]] const QString &name() const { return settings_.name; }
  [[nodiscard]] QString portName() const { return port_.portName(); }
  [[nodiscard]] Phase phase() const;
  [[nodiscard]] Step step() const { return step_; }
  // The attempt's number while one is under way.
  [[nodiscard]] int attempt() const { return encoder_; }
  // An attempt has begun and its record has not yet been handed over.
  [[nodiscard]] bool attemptOpen() const;

private:
  enum class State : std::uint8_t { Idle, Running, Reopening, Stopped };

  // A row runs its step and says what the station is while it runs: adding a step is one row.
  struct Row {
    void (Station::*run)();
    Step step;
    Phase phase;
    bool open;         // an attempt under way whose record is not yet handed over
    bool finishes;     // a stop after the attempt lets it run to its end
    bool writing;      // a stop that ends every wait lets it run to its end
    bool encoderThere; // an encoder is on the cable
  };
  static const Row kRows[];

  // The engine.
  void go(Step step);
  void next();
  // The one finish point of an attempt: verified when nothing failed.
  void end(const std::optional<procedures::Failure> &failure);
  void halt();

  // The rows.
  void askSerial();
  void find();
  void identify();
  void readBefore();
  void align();
  void write();
  void record();
  void label();
  void awaitRemoval();

  [[nodiscard]] static const Row &row(Step step);
  void found(const procedures::Result<std::int32_t> &r);
  void written(const procedures::Result<procedures::Verification> &r);
  void kept();
  void labelled();
  void certify();
  void certified();
  void removed(const procedures::Result<procedures::Removal> &r);
  // A procedure of the attempt ended without its value.
  void failed(const procedures::Failure &failure);
  void linkLost();
  void tryReopen();
  void dropReplies();
  [[nodiscard]] bool multiturn() const;
  [[nodiscard]] bool beforeComplete() const;

  StationSettings settings_;
  SerialPort &port_;
  TimerFactory &timers_;
  StationHost &host_;
  client::Client client_;
  std::unique_ptr<Timer> timer_; // between reopen attempts
  State state_ = State::Idle;
  Step step_ = Step::Serial;
  bool stopAfterAttempt_ = false;

  // The attempt under way.
  int encoder_ = 0;
  QString serial_;
  std::int32_t foundType_ = 0;
  std::int64_t startMs_ = 0;
  QDateTime startTime_;
  // What the encoder held before anything was written, as far as it was read (its `ended`).
  std::optional<client::Reading> before_;
  std::optional<client::Reading> readBack_;
  Record record_;

  // Waiting for removal: what the encoder on the cable holds. Anything else answering is another
  // encoder.
  std::optional<client::Reading> onCable_;
  bool leftVerified_ = false; // the encoder on the cable is the one just verified
  // The attempt ended because its encoder went (a missed answer, another encoder answering):
  // there is nothing to wait for, the next encoder's turn starts after the record.
  bool gone_ = false;
  bool encoderOnCable_ = false; // when the link was lost

  // Cancelled rather than dropped where they own timers: a station may stop inside one's handler.
  std::unique_ptr<procedures::Find> find_;
  std::unique_ptr<procedures::Read> read_;
  std::unique_ptr<procedures::Align> align_;
  std::unique_ptr<procedures::WriteVerify> write_;
  std::unique_ptr<procedures::WatchRemoval> watch_;
};

} // namespace ssi::production
