// One production station: a cable on which encoders are plugged one after another. It waits for
// an encoder, checks its type, aligns an unprogrammed multiturn encoder, writes the configuration,
// reads it back, hands the result to its host and waits until the encoder is unplugged. All of it
// runs on the event loop over the client; several stations share one loop.
#pragma once

#include "client/client.h"
#include "config/field_rules.h"
#include "platform/serial_port.h"
#include "platform/timer.h"
#include "production/records.h"

#include <QString>

#include <cstdint>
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
  // An attempt has ended: the host records it, then tells the user.
  virtual void attemptFinished(Station &station, int encoder, const Record &record) = 0;
  // Something for the person at the station (progress, a lost port).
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
  bool askSerial = false;
  int answerTimeoutMs = client::Client::kDefaultTimeoutMs;
  // Between device-type polls that were answered (an encoder still plugged in); after a poll
  // without an answer the time-out was pause enough.
  int pollIntervalMs = 200;
  // The window gives an alignment this long before it calls it timed out.
  int alignTimeoutMs = 60000;
  // Polls in a row without an answer before the encoder counts as unplugged: one lost answer
  // must not make a still-connected encoder look like the next one.
  int silentPollsForRemoval = 2;
  int reopenIntervalMs = 1000; // between attempts to open a port that was lost
};

class Station {
public:
  enum class Phase : std::uint8_t {
    Idle,       // not started
    NeedSerial, // waiting for the next serial number
    Waiting,    // polling for an encoder
    Attempt,    // programming one
    Removal,    // waiting until it stops answering
    Reopening,  // the port was lost; trying to open it again
    Stopped,
  };

  // The port is open when start() is called; the station reopens it after a lost link.
  Station(StationSettings settings, SerialPort &port, TimerFactory &timers, StationHost &host);
  Station(const Station &) = delete;
  Station &operator=(const Station &) = delete;
  ~Station();

  void start();
  // Stops taking encoders. With finishCurrent an attempt under way ends first (an encoder is
  // never left half written if it can be helped); otherwise everything ends at once.
  void stop(bool finishCurrent);

  void serialArrived(const QString &serial);
  void serialUnavailable(); // no more input: the station stops

  [[nodiscard]] const QString &name() const { return settings_.name; }
  [[nodiscard]] QString portName() const { return port_.portName(); }
  [[nodiscard]] Phase phase() const { return phase_; }

private:
  enum class Step : std::uint8_t { Type, Programmed, Align, Write };

  void nextEncoder();
  void poll();
  void pollAnswered(const client::Result<std::int32_t> &r);
  void startAttempt(std::int32_t deviceType);
  void askProgrammed();
  void align();
  void write();
  void written(const client::Result<client::WriteReport> &r);
  // A request of the attempt failed; false when the outcome was ok.
  bool failed(const client::Outcome &outcome);
  void finishAttempt(AttemptResult result, const QString &detail);
  void awaitRemoval();
  void removalAnswered(const client::Result<std::int32_t> &r);
  void linkLost();
  void tryReopen();
  void enter(Phase phase);
  void dropReplies();
  [[nodiscard]] QString doing() const;
  [[nodiscard]] bool multiturn() const;

  StationSettings settings_;
  SerialPort &port_;
  StationHost &host_;
  client::Client client_;
  std::unique_ptr<Timer> timer_; // the pause between polls, and between reopen attempts
  Phase phase_ = Phase::Idle;
  bool stopAfterAttempt_ = false;

  // The attempt under way.
  Step step_ = Step::Type;
  client::WriteStep writeStep_ =
      client::WriteStep::OutputCode; // where the write is, in Step::Write
  int encoder_ = 0;
  QString serial_;
  std::int32_t foundType_ = 0;
  std::int64_t startMs_ = 0;
  QDateTime startTime_;
  int silentPolls_ = 0;
  bool encoderOnCable_ = false; // when the link was lost

  client::ReplyPtr<std::int32_t> byteReply_;
  client::ReplyPtr<client::Ack> ackReply_;
  client::ReplyPtr<client::WriteReport> writeReply_;
};

} // namespace ssi::production
