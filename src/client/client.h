// A headless client of one encoder: typed requests over the SerialPort and Timer seams, each
// answered through a Reply that finishes exactly once, always from the event loop.
//
// One request is on the wire at a time; the rest wait in order. A request's time-out starts when
// it is written. Input that arrived while no request was on the wire is dropped before the next
// one leaves, and a frame that does not answer the request in flight is ignored, so a late answer
// never shifts the pairing of later ones. A lost link finishes every request at once with
// LinkLost; nothing is reconnected by the client. A get is asked again after a time-out only when
// its caller gives it retries; a set or an align is never sent twice.
#pragma once

#include "platform/serial_port.h"
#include "platform/timer.h"
#include "protocol/answer_layouts.h"
#include "protocol/configuration.h"
#include "protocol/frame.h"
#include "protocol/receiver.h"
#include "protocol/speed_table.h"
#include "protocol/wake_threshold.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ssi::client {

enum class Status : std::uint8_t {
  Ok,
  DeviceError, // the encoder answered with a non-zero status byte
  TimeOut,     // no answer within the request's time-out
  LinkLost,    // the port closed, vanished or refused the write
  Aborted,     // abort() or the client went away
};

struct Outcome {
  Status status = Status::Aborted;
  std::uint8_t deviceCode = 0; // the status byte, for DeviceError
  std::string detail;          // for LinkLost: what the port said, if anything

  [[nodiscard]] bool ok() const { return status == Status::Ok; }
};

// The one table that turns an outcome into text: "device error 5: Wrong Parameter Value",
// "no answer within the time-out", "the link to /dev/ttyUSB0 was lost (cable pulled?)",
// "aborted", "done". The port's name, when given, is said with a lost link; a network port's
// reason ("the serial server at HOST:PORT closed the connection") is said as it is.
[[nodiscard]] std::string outcomeText(const Outcome &outcome, const std::string &portName = {});

template <class T> struct Result : Outcome { T value{}; };

// What a set or an align gives back: only the outcome.
using Ack = std::monostate;

namespace detail {

template <class T> struct Slot {
  std::optional<Result<T>> result;
  std::function<void(const Result<T> &)> handler;
  std::function<void()> cancel; // set by whoever serves the request; cleared once finished

  void finish(Result<T> r) {
    if (result) {
      return; // exactly once
    }
    cancel = nullptr;
    result = std::move(r);
    if (handler) {
      auto h = std::move(handler);
      handler = nullptr;
      h(*result);
    }
  }
};

} // namespace detail

// The caller owns the reply; dropping it before it finishes cancels the request (a request that is
// already on the wire still holds the line until its answer or its time-out).
template <class T> class Reply {
public:
  explicit Reply(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;
  ~Reply() {
    slot_->handler = nullptr;
    if (auto cancel = std::exchange(slot_->cancel, nullptr)) {
      cancel();
    }
  }

  // Runs once with the result, from the event loop; at once if the reply has already finished.
  void onFinished(std::function<void(const Result<T> &)> handler) {
    if (slot_->result) {
      handler(*slot_->result);
    } else {
      slot_->handler = std::move(handler);
    }
  }
  [[nodiscard]] bool isFinished() const { return slot_->result.has_value(); }
  // Only after isFinished().
  [[nodiscard]] const Result<T> &result() const { return *slot_->result; }

private:
  std::shared_ptr<detail::Slot<T>> slot_;
};

template <class T> using ReplyPtr = std::unique_ptr<Reply<T>>;

// The gets of a read, in the order the read chain asks them; Done once it has run to its end.
enum class ReadStep : std::uint8_t { DeviceType, OutputCode, Turns, FullScale, Programmed, Done };

// What a whole read gives, in the order the read chain asks: the configuration, and what the
// encoder said that a configuration cannot hold.
struct Reading {
  // The device type as the encoder reported it; when it is none of the three the read stops after
  // the output code. Turns on multiturn types only. The output code is meaningful when
  // outputCodeOnWire is Gray or binary.
  Configuration configuration;
  std::int32_t outputCodeOnWire = 0; // as the encoder sent it
  std::int32_t programmed = 0;       // 1 programmed, 0 not (other values as sent)
  // Where the read ended. One that failed holds only the values asked before this step and those
  // its caller gave it: nobody read the others.
  ReadStep ended = ReadStep::Done;
};

// The values of a configuration, as a write names them.
enum class Value : std::uint8_t { DeviceType, OutputCode, Turns, FullScale };

// A value the encoder holds other than the one wanted, as numbers on the wire (the device type's
// number, the output code's wire value). `encoder` is empty when the encoder gave none (no turns).
struct Difference {
  Value value = Value::DeviceType;
  std::int64_t wanted = 0;
  std::optional<std::int64_t> encoder;
  bool operator==(const Difference &) const = default;
};

// The steps of a write, in order; Done once every step has run.
enum class WriteStep : std::uint8_t { OutputCode, Turns, FullScale, ReadBack, Done };
// "writing the output code", "writing the turns", "writing the full scale", "reading back".
[[nodiscard]] std::string writeStepText(WriteStep step);

enum class Verify : std::uint8_t { ReadBack, Skip };

// What an identify just before a write has read, so that its read-back asks only what the write
// may have changed: no write changes the device type, and none clears the programmed flag (the
// last set programs the encoder), so the flag is read back only when it was not 1.
struct Identified {
  std::int32_t deviceType = 0;
  std::int32_t programmed = 0;
};

// What a write did. Its outcome is that of the request that ended it (Ok when every step ran,
// whatever the read-back found).
struct WriteReport {
  std::vector<Value> acknowledged;        // sets the encoder acknowledged, in the order sent
  WriteStep step = WriteStep::OutputCode; // where the write ended
  std::optional<Reading> readBack;        // when the read-back ran to its end
  std::vector<Difference> differences;    // device type, output code, turns, full scale

  [[nodiscard]] bool verified() const { return readBack && differences.empty(); }
};

// What the encoder holds that differs from what was wanted: device type, output code, turns, full
// scale, in that order.
[[nodiscard]] std::vector<Difference> compare(const Configuration &wanted, const Reading &got);

enum class Direction : std::uint8_t { Sent, Received };

class Client {
public:
  static constexpr int kDefaultTimeoutMs = 1000;

  // Takes over the port's receive and link-lost events; the port is opened and closed by the
  // caller. Both seams must outlive the client.
  Client(SerialPort &port, TimerFactory &timers);
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  // Finishes whatever is still open with Aborted; those handlers run here. Never destroy the client
  // from inside one of its reply handlers: end the event loop and destroy it afterwards.
  ~Client();

  // Time-out of one answer for the requests submitted from now on.
  void setTimeoutMs(int ms) { timeoutMs_ = ms; }
  [[nodiscard]] int timeoutMs() const { return timeoutMs_; }

  // Every frame written and every frame received (answers, foreign and late ones alike).
  std::function<void(Direction, const std::uint8_t *frame, std::size_t size)> onFrame;
  // A get that timed out is about to be written again: its `retry`th time of `retries`.
  std::function<void(const Frame &request, int retry, int retries)> onRetry;

  // Reads. A read given retries is asked again up to that many times when no answer comes, each
  // time with the whole time-out; without, a missed answer ends it (a presence poll must see
  // one).
  [[nodiscard]] ReplyPtr<std::int32_t> deviceType(int retries = 0);
  [[nodiscard]] ReplyPtr<std::int32_t> outputCode(int retries = 0);
  [[nodiscard]] ReplyPtr<std::uint32_t> turns(int retries = 0);
  [[nodiscard]] ReplyPtr<std::uint32_t> fullScale(int retries = 0);
  [[nodiscard]] ReplyPtr<std::int32_t> programmed(int retries = 0);
  [[nodiscard]] ReplyPtr<std::uint32_t> position(int retries = 0);
  // Device type, output code, turns (multiturn), full scale, programmed flag, one after another;
  // each get with the retries given.
  [[nodiscard]] ReplyPtr<Reading> readConfiguration(int retries = 0);
  // The same read of an encoder whose device type and programmed flag were just asked: only the
  // output code, turns (multiturn) and full scale go out; the two given are taken as read.
  [[nodiscard]] ReplyPtr<Reading> readConfiguration(std::int32_t deviceType,
                                                    std::int32_t programmed, int retries = 0);
  // The read of an encoder whose device type a presence poll has just asked: the output code,
  // turns (multiturn), full scale and programmed flag go out.
  [[nodiscard]] ReplyPtr<Reading> readAfterType(std::int32_t deviceType, int retries = 0);

  // Writes; never retried.
  [[nodiscard]] ReplyPtr<Ack> setOutputCode(std::int32_t code); // 1 Gray, 2 binary
  [[nodiscard]] ReplyPtr<Ack> setTurns(std::int32_t turns);     // low 16 bits sent
  [[nodiscard]] ReplyPtr<Ack> setFullScale(std::uint32_t fullScale);
  // Waits up to timeoutMs for the encoder to finish (the shaft is turned meanwhile).
  [[nodiscard]] ReplyPtr<Ack> align(int timeoutMs);
  // The encoder acknowledges at the old speed; then the port switches to the entry's speed.
  [[nodiscard]] ReplyPtr<Ack> changeSpeed(const SpeedEntry &speed);

  // Output code, turns (when the configuration has them) and full scale, each set after the
  // previous acknowledgement; then the read-back compared with what was wanted, its gets with
  // readBackRetries. The first failure ends it; the report still lists every set the encoder
  // acknowledged. An abort() ends it too. Given what identify read, the read-back takes the device
  // type and a programmed flag of 1 from it; without, it asks the whole configuration.
  [[nodiscard]] ReplyPtr<WriteReport>
  writeConfiguration(const Configuration &configuration, Verify verify = Verify::ReadBack,
                     int readBackRetries = 0, std::optional<Identified> identified = std::nullopt);

  // Finishes every open request with Aborted (through the event loop), and ends the writes under
  // way.
  void abort();

  // Requests waiting or on the wire.
  [[nodiscard]] std::size_t pending() const;

private:
  class WriteJob;

  struct Request {
    Frame frame;
    std::uint8_t letter = 0; // of the expected answer
    std::int32_t id = kNoId; // expected identifier; an align answer carries none
    int timeoutMs = kDefaultTimeoutMs;
    int retries = 0; // times a get is written again after a time-out
    int retried = 0;
    std::optional<std::int32_t> switchToSpeed;
    bool awaitingLine = false; // acknowledged; the port has yet to confirm the new speed
    bool cancelled = false;
    std::function<void(const Outcome &, std::uint32_t value)> finish;
    // Told the outcome as soon as the client knows it, before `finish`: what the encoder
    // acknowledged stays known even if the request then ends as aborted.
    std::function<void(const Outcome &)> settled;
  };
  using RequestPtr = std::shared_ptr<Request>;
  using Settled = std::function<void(const Outcome &)>;

  template <class T>
  ReplyPtr<T> submit(Frame frame, std::uint8_t letter, std::int32_t id, int timeoutMs,
                     std::function<T(std::uint32_t)> convert,
                     std::optional<std::int32_t> switchToSpeed = std::nullopt,
                     Settled settled = nullptr, int retries = 0);
  // A get: asked again up to `retries` times when no answer comes.
  template <class T>
  ReplyPtr<T> get(std::uint8_t parameter, int retries, std::function<T(std::uint32_t)> convert);
  ReplyPtr<Ack> submitAck(Frame frame, std::uint8_t letter, std::int32_t id, int timeoutMs,
                          std::optional<std::int32_t> switchToSpeed = std::nullopt,
                          Settled settled = nullptr);
  // The set of one value of a configuration (never the device type).
  ReplyPtr<Ack> set(Value value, std::int64_t wanted, Settled settled = nullptr);
  void enqueue(const RequestPtr &request);
  void writeNext();
  void dropStaleInput();
  void complete(const RequestPtr &request, Outcome outcome, std::uint32_t value = 0);
  void finishAll(Status status, const std::string &detail);
  void checkLine();
  void runFinished();
  void timedOut();
  void receive();
  void handleFrame(const std::uint8_t *frame, std::size_t size);
  void updateWake();

  SerialPort &port_;
  std::unique_ptr<Timer> answerTimer_;
  // Interval 0: runs the handlers of results known outside a receive event (a time-out, an
  // abort, a lost link) on the next loop pass.
  std::unique_ptr<Timer> postTimer_;
  std::unique_ptr<Timer> lineTimer_; // looks whether the port has confirmed a new speed
  int lineWaitedMs_ = 0;
  int timeoutMs_ = kDefaultTimeoutMs;

  std::deque<RequestPtr> queue_;
  RequestPtr inFlight_;
  std::uint64_t generation_ = 0;      // of the request on the wire
  std::uint64_t timerGeneration_ = 0; // of the request the answer timer guards
  struct Finished {
    RequestPtr request;
    Outcome outcome;
    std::uint32_t value = 0;
  };
  std::deque<Finished> finished_; // results whose handlers have not run yet
  bool closing_ = false;
  std::uint64_t aborts_ = 0; // calls of abort(): a write under way ends when it changes

  RxBufferType rx_{};
  std::int32_t rxCount_ = 0;
  bool receiving_ = false;      // inside receive(): the next request waits until all is read
  bool inReceiveEvent_ = false; // results found now are handed over at the end of the event
  bool draining_ = false;       // reading stale bytes before a request: nothing else to do
  // Nothing but answers arrived since the port's input was last discarded, and every request
  // written since was answered: the next request needs no discard.
  bool inputClean_ = false;
  // How many bytes of the awaited answer the driver gathers before it wakes the loop.
  WakeThreshold wake_;
};

} // namespace ssi::client
