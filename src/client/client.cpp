#include "client.h"

#include "platform/errors.h"
#include "platform/port_scheme.h"
#include "protocol/builders.h"
#include "protocol/device_errors.h"

#include <algorithm>
#include <array>

namespace ssi::client {

std::string outcomeText(const Outcome &outcome, const std::string &portName) {
  switch (outcome.status) {
  case Status::Ok:
    return "done";
  case Status::DeviceError:
    return "device error " + std::to_string(outcome.deviceCode) + ": " +
           deviceErrorText(static_cast<std::int8_t>(outcome.deviceCode));
  case Status::TimeOut:
    return "no answer within the time-out";
  case Status::LinkLost:
    // A network port names the server that ended the connection; a local port's own words
    // ("Inappropriate ioctl for device") tell a user nothing to do.
    if (!outcome.detail.empty() &&
        portSchemeOf(QString::fromStdString(portName)) != PortScheme::Device) {
      return outcome.detail;
    }
    return (portName.empty() ? std::string("the link") : "the link to " + portName) +
           " was lost (cable pulled?)";
  case Status::Aborted:
    return "aborted";
  }
  return "aborted";
}

std::string writeStepText(WriteStep step) {
  switch (step) {
  case WriteStep::OutputCode:
    return "writing the output code";
  case WriteStep::Turns:
    return "writing the turns";
  case WriteStep::FullScale:
    return "writing the full scale";
  case WriteStep::ReadBack:
    return "reading back";
  case WriteStep::Done:
    break;
  }
  return "written";
}

namespace {
constexpr int kLinePollMs = 5; // a server answers a new speed within a round trip
} // namespace

Client::Client(SerialPort &port, TimerFactory &timers)
    : port_(port), answerTimer_(timers.createTimer()), postTimer_(timers.createTimer()),
      lineTimer_(timers.createTimer()) {
  lineTimer_->setInterval(kLinePollMs);
  lineTimer_->setHandler([this] { checkLine(); });
  answerTimer_->setHandler([this] { timedOut(); });
  postTimer_->setInterval(0);
  postTimer_->setHandler([this] { runFinished(); });
  port_.onRxChar = [this] {
    if (draining_) {
      receive(); // stale bytes read before a request leaves (dropStaleInput)
      return;
    }
    inReceiveEvent_ = true;
    receive();
    writeNext();
    inReceiveEvent_ = false;
    // The handlers run at the end of the receive event rather than on a later loop pass, which
    // would cost a timer's three system calls an answer.
    if (!finished_.empty()) {
      runFinished();
    }
    // After the handlers, which may have sent the next request: the count is changed only when
    // what is awaited changed.
    updateWake();
  };
  port_.onLinkLost = [this](const QString &reason) {
    finishAll(Status::LinkLost, reason.toStdString());
  };
}

Client::~Client() {
  closing_ = true;
  port_.onRxChar = nullptr;
  port_.onLinkLost = nullptr;
  port_.setReadThreshold(1); // whoever uses the port next has awaited nothing yet
  answerTimer_->setEnabled(false);
  postTimer_->setEnabled(false);
  lineTimer_->setEnabled(false);
  // Every request still open, whatever result was waiting for it, ends as aborted: a handler that
  // went on with the next step would find no client.
  std::deque<RequestPtr> open;
  for (auto &f : finished_) {
    open.push_back(f.request);
  }
  finished_.clear();
  if (inFlight_) {
    open.push_back(std::move(inFlight_));
  }
  open.insert(open.end(), queue_.begin(), queue_.end());
  queue_.clear();
  for (const auto &request : open) {
    if (auto finish = std::move(request->finish)) {
      request->finish = nullptr;
      finish(Outcome{Status::Aborted, 0, {}}, 0);
    }
  }
}

std::size_t Client::pending() const {
  std::size_t n = inFlight_ ? 1 : 0;
  for (const auto &r : queue_) {
    n += r->cancelled ? 0 : 1;
  }
  return n;
}

template <class T>
ReplyPtr<T> Client::submit(Frame frame, std::uint8_t letter, std::int32_t id, int timeoutMs,
                           std::function<T(std::uint32_t)> convert,
                           std::optional<std::int32_t> switchToSpeed, Settled settled,
                           int retries) {
  auto slot = std::make_shared<detail::Slot<T>>();
  auto request = std::make_shared<Request>();
  request->frame = frame;
  request->letter = letter;
  request->id = id;
  request->timeoutMs = timeoutMs;
  request->retries = retries;
  request->switchToSpeed = switchToSpeed;
  request->settled = std::move(settled);
  request->finish = [slot, convert = std::move(convert)](const Outcome &o, std::uint32_t value) {
    Result<T> r;
    static_cast<Outcome &>(r) = o;
    if (o.ok()) {
      r.value = convert(value);
    }
    slot->finish(std::move(r));
  };
  slot->cancel = [weak = std::weak_ptr<Request>(request)] {
    if (auto r = weak.lock()) {
      r->cancelled = true;
      r->finish = nullptr;
    }
  };
  auto reply = std::make_unique<Reply<T>>(slot);
  enqueue(request);
  return reply;
}

ReplyPtr<Ack> Client::submitAck(Frame frame, std::uint8_t letter, std::int32_t id, int timeoutMs,
                                std::optional<std::int32_t> switchToSpeed, Settled settled) {
  return submit<Ack>(
      frame, letter, id, timeoutMs, [](std::uint32_t) { return Ack{}; }, switchToSpeed,
      std::move(settled));
}

namespace {

// The answer's value, already widened by its layout, travels as its low 32 bits.
std::int32_t asSigned(std::uint32_t v) { return static_cast<std::int32_t>(v); }
std::uint32_t asIs(std::uint32_t v) { return v; }

} // namespace

template <class T>
ReplyPtr<T> Client::get(std::uint8_t parameter, int retries,
                        std::function<T(std::uint32_t)> convert) {
  return submit<T>(buildGetParameter(parameter), GetAttrResp, parameter, timeoutMs_,
                   std::move(convert), std::nullopt, nullptr, std::max(retries, 0));
}

ReplyPtr<std::int32_t> Client::deviceType(int retries) {
  return get<std::int32_t>(ParamDeviceType, retries, asSigned);
}

ReplyPtr<std::int32_t> Client::outputCode(int retries) {
  return get<std::int32_t>(ParamOutputMode, retries, asSigned);
}

ReplyPtr<std::uint32_t> Client::turns(int retries) {
  return get<std::uint32_t>(ParamNumOfTurns, retries, asIs);
}

ReplyPtr<std::uint32_t> Client::fullScale(int retries) {
  return get<std::uint32_t>(ParamFullScale, retries, asIs);
}

ReplyPtr<std::int32_t> Client::programmed(int retries) {
  return get<std::int32_t>(ParamProgrammed, retries, asSigned);
}

ReplyPtr<std::uint32_t> Client::position(int retries) {
  return get<std::uint32_t>(ParamPosition, retries, asIs);
}

ReplyPtr<Ack> Client::set(Value value, std::int64_t wanted, Settled settled) {
  const auto v = static_cast<std::int32_t>(wanted);
  switch (value) {
  case Value::OutputCode:
    return submitAck(buildSetByte(ParamOutputMode, v), SetAttrResp, ParamOutputMode, timeoutMs_,
                     std::nullopt, std::move(settled));
  case Value::Turns:
    return submitAck(buildSetParameter(ParamNumOfTurns, v), SetAttrResp, ParamNumOfTurns,
                     timeoutMs_, std::nullopt, std::move(settled));
  case Value::FullScale:
  case Value::DeviceType: // not writable; never asked for
    break;
  }
  return submitAck(buildSetFullScale(v), SetAttrResp, ParamFullScale, timeoutMs_, std::nullopt,
                   std::move(settled));
}

ReplyPtr<Ack> Client::setOutputCode(std::int32_t code) { return set(Value::OutputCode, code); }

ReplyPtr<Ack> Client::setTurns(std::int32_t turns) { return set(Value::Turns, turns); }

ReplyPtr<Ack> Client::setFullScale(std::uint32_t fullScale) {
  return set(Value::FullScale, fullScale);
}

ReplyPtr<Ack> Client::align(int timeoutMs) {
  return submitAck(buildAlign(), AlignResp, kNoId, timeoutMs);
}

ReplyPtr<Ack> Client::changeSpeed(const SpeedEntry &speed) {
  return submitAck(buildSetByte(ParamBaudRate, speed.code), SetAttrResp, ParamBaudRate, timeoutMs_,
                   speed.setting);
}

void Client::abort() {
  ++aborts_;
  finishAll(Status::Aborted, {});
}

void Client::enqueue(const RequestPtr &request) {
  if (closing_) {
    if (auto finish = std::move(request->finish)) {
      request->finish = nullptr;
      finish(Outcome{Status::Aborted, 0, {}}, 0);
    }
    return;
  }
  queue_.push_back(request);
  writeNext();
}

void Client::writeNext() {
  if (receiving_) {
    return; // the receive event writes the next request once it has read all there is
  }
  while (!inFlight_ && !queue_.empty()) {
    RequestPtr next = std::move(queue_.front());
    queue_.pop_front();
    if (next->cancelled) {
      continue;
    }
    dropStaleInput();
    inFlight_ = next;
    ++generation_;
    wake_.await(next->letter, next->id);
    updateWake();
    try {
      port_.write(next->frame.data(), static_cast<std::int32_t>(next->frame.size));
    } catch (const PortError &e) {
      finishAll(Status::LinkLost, e.what());
      return;
    }
    if (onFrame) {
      onFrame(Direction::Sent, next->frame.data(), next->frame.size);
    }
    // The time-out counts from the write, not from the submit.
    timerGeneration_ = generation_;
    answerTimer_->setEnabled(false);
    answerTimer_->setInterval(next->timeoutMs);
    answerTimer_->setEnabled(true);
  }
}

void Client::complete(const RequestPtr &request, Outcome outcome, std::uint32_t value) {
  if (auto settled = std::exchange(request->settled, nullptr)) {
    settled(outcome);
  }
  finished_.push_back({request, std::move(outcome), value});
  if (!inReceiveEvent_) {
    postTimer_->setEnabled(true);
  }
}

void Client::runFinished() {
  postTimer_->setEnabled(false);
  while (!finished_.empty()) {
    Finished f = std::move(finished_.front());
    finished_.pop_front();
    if (auto finish = std::move(f.request->finish)) {
      f.request->finish = nullptr;
      finish(f.outcome, f.value);
    }
  }
}

void Client::checkLine() {
  if (!inFlight_ || !inFlight_->awaitingLine) {
    lineTimer_->setEnabled(false);
    return;
  }
  lineWaitedMs_ += kLinePollMs;
  const bool confirmed = port_.speedConfirmed();
  if (!confirmed && lineWaitedMs_ < inFlight_->timeoutMs) {
    return;
  }
  lineTimer_->setEnabled(false);
  RequestPtr done = std::move(inFlight_);
  inFlight_.reset();
  ++generation_;
  complete(done, confirmed ? Outcome{Status::Ok, 0, {}}
                           : Outcome{Status::TimeOut, 0, "the port did not confirm the speed"});
  writeNext();
}

void Client::finishAll(Status status, const std::string &detail) {
  answerTimer_->setEnabled(false);
  lineTimer_->setEnabled(false);
  wake_.stop(false);
  updateWake();
  inputClean_ = false; // a request cut short may still be answered
  ++generation_;
  rxCount_ = 0;
  if (inFlight_) {
    complete(inFlight_, Outcome{status, 0, detail});
    inFlight_.reset();
  }
  while (!queue_.empty()) {
    RequestPtr r = std::move(queue_.front());
    queue_.pop_front();
    if (!r->cancelled) {
      complete(r, Outcome{status, 0, detail});
    }
  }
}

void Client::timedOut() {
  answerTimer_->setEnabled(false);
  if (!inFlight_ || timerGeneration_ != generation_) {
    return; // a timer of a request that has already finished
  }
  // The driver may hold the answer yet: it wakes the loop only once as many bytes are in as the
  // answer had last time, and a shorter one waits there. What has come is read first.
  port_.receiveWaiting();
  if (!inFlight_ || timerGeneration_ != generation_) {
    return; // answered after all
  }
  wake_.stop(true);
  updateWake();
  RequestPtr missed = std::move(inFlight_);
  inFlight_.reset();
  inputClean_ = false; // its answer may still come
  ++generation_;
  if (missed->retried < missed->retries && !missed->cancelled) {
    // Asked again ahead of the queue; a late answer to the first asking is dropped with the
    // stale input, or taken for this one, which asks the same.
    ++missed->retried;
    if (onRetry) {
      onRetry(missed->frame, missed->retried, missed->retries);
    }
    queue_.push_front(std::move(missed));
  } else {
    complete(missed, Outcome{Status::TimeOut, 0, {}});
  }
  writeNext();
}

// Nothing is on the wire, so whatever has arrived answers no request that is about to leave (a
// late answer to one that timed out must not be taken for the next one's): it is read and shown
// to onFrame, never taken, and whatever the port still holds is discarded before the write.
// When nothing but answers has arrived since the last discard and every request was answered, the
// driver holds nothing stale either (the loop reads whatever comes, and what the kept count held
// back is read here first), so the discard, a system call a request, is skipped.
void Client::dropStaleInput() {
  // While nothing was awaited the port may have kept waking only for several bytes (updateWake):
  // fewer may wait in the driver.
  if (port_.holdsUnreadBytes()) {
    draining_ = true;
    port_.receiveWaiting();
    draining_ = false;
    inputClean_ = false;
  }
  receive();
  if (rxCount_ != 0) {
    inputClean_ = false;
  }
  rxCount_ = 0; // the start of a stale frame must not begin the next answer
  if (!inputClean_) {
    port_.discardInput();
    inputClean_ = true;
  }
}

void Client::receive() {
  receiving_ = true;
  std::array<std::uint8_t, 256> chunk{};
  for (;;) {
    const std::int32_t n = port_.read(chunk.data(), static_cast<std::int32_t>(chunk.size()));
    if (n <= 0) {
      break;
    }
    for (std::int32_t i = 0; i < n; ++i) {
      const RxStep step = feedByte(rx_, rxCount_, chunk[static_cast<std::size_t>(i)]);
      if (step.result == RxResult::Frame) {
        handleFrame(rx_.data(), static_cast<std::size_t>(step.length));
      } else if (step.result != RxResult::Collecting) {
        inputClean_ = false; // bytes that answer nothing: more may follow
      }
    }
  }
  receiving_ = false;
}

void Client::updateWake() {
  // After a clean answer, with nothing awaited, the count stays: the next request is mostly the
  // same again (a reading every period), and lowering the count and raising it again would cost
  // two system calls a request. Bytes that come meanwhile, fewer than it, are read before the next
  // request leaves (dropStaleInput), at the cost of one call. After anything else every byte
  // wakes at once, so that a late answer is seen when it comes.
  if (!wake_.awaiting() && rxCount_ == 0 && inputClean_) {
    return;
  }
  port_.setReadThreshold(wake_.count(rx_, rxCount_));
}

void Client::handleFrame(const std::uint8_t *frame, std::size_t size) {
  if (onFrame) {
    onFrame(Direction::Received, frame, size);
  }
  if (!inFlight_ || inFlight_->awaitingLine || frame[0] != inFlight_->letter) {
    inputClean_ = false;
    return; // not an answer to what is on the wire
  }
  const auto answer = decodeAnswerFrame(frame, size);
  if (!answer || answer->id != inFlight_->id) {
    inputClean_ = false;
    return;
  }
  const std::uint8_t status = answer->status.value_or(StatusOk);
  const auto value = static_cast<std::uint32_t>(answer->value);
  answerTimer_->setEnabled(false);
  wake_.received(frame, static_cast<std::int32_t>(size));
  RequestPtr done = std::move(inFlight_);
  inFlight_.reset();
  ++generation_;
  if (status != StatusOk) {
    complete(done, Outcome{Status::DeviceError, status, {}});
  } else {
    if (done->switchToSpeed) {
      port_.setSpeed(*done->switchToSpeed); // acknowledged at the old speed: now both switch
      inputClean_ = false;                  // the line may carry noise while both ends switch
      if (!port_.speedConfirmed()) {
        // A server sets its device's line when it answers: until then the change is not done,
        // and nothing else is sent.
        done->awaitingLine = true;
        inFlight_ = std::move(done);
        lineWaitedMs_ = 0;
        lineTimer_->setEnabled(true);
        return;
      }
    }
    complete(done, Outcome{Status::Ok, 0, {}}, value);
  }
  writeNext();
}

namespace {

// The read chain as one reply: each step is asked after the previous answer.
class ConfigurationRead : public std::enable_shared_from_this<ConfigurationRead> {
public:
  ConfigurationRead(Client &client, int retries, std::shared_ptr<detail::Slot<Reading>> slot)
      : client_(client), retries_(retries), slot_(std::move(slot)) {}

  // Starts after the device type, which is taken as given; asks no programmed flag when that is
  // given too.
  void startAfterType(std::int32_t deviceType, std::optional<std::int32_t> programmed) {
    config().deviceType = deviceType;
    if (programmed) {
      reading_.programmed = *programmed;
      programmedKnown_ = true;
    }
    askOutputCode();
  }

  void start() {
    reading_.ended = ReadStep::DeviceType;
    signed_ = client_.deviceType(retries_);
    signed_->onFinished([this](const Result<std::int32_t> &r) {
      auto keep = shared_from_this();
      if (failed(r)) {
        return;
      }
      config().deviceType = r.value;
      askOutputCode();
    });
  }

private:
  Configuration &config() { return reading_.configuration; }

  template <class T> bool failed(const Result<T> &r) {
    if (r.ok()) {
      return false;
    }
    slot_->finish(Result<Reading>{r, reading_});
    return true;
  }

  void done() {
    reading_.ended = ReadStep::Done;
    slot_->finish(Result<Reading>{Outcome{Status::Ok, 0, {}}, reading_});
  }

  void askOutputCode() {
    reading_.ended = ReadStep::OutputCode;
    signed_ = client_.outputCode(retries_);
    signed_->onFinished([this](const Result<std::int32_t> &r) {
      auto keep = shared_from_this();
      if (failed(r)) {
        return;
      }
      reading_.outputCodeOnWire = r.value;
      if (const auto code = outputCodeFromWire(r.value)) {
        config().outputCode = *code;
      }
      if (isMultiturn(config().deviceType)) {
        askTurns();
      } else if (config().deviceType == DeviceSingleturn) {
        askFullScale();
      } else {
        done();
      }
    });
  }

  void askTurns() {
    reading_.ended = ReadStep::Turns;
    unsigned_ = client_.turns(retries_);
    unsigned_->onFinished([this](const Result<std::uint32_t> &r) {
      auto keep = shared_from_this();
      if (failed(r)) {
        return;
      }
      config().turns = r.value;
      askFullScale();
    });
  }

  void askFullScale() {
    reading_.ended = ReadStep::FullScale;
    unsigned_ = client_.fullScale(retries_);
    unsigned_->onFinished([this](const Result<std::uint32_t> &r) {
      auto keep = shared_from_this();
      if (failed(r)) {
        return;
      }
      config().fullScale = r.value;
      if (programmedKnown_) {
        done();
      } else {
        askProgrammed();
      }
    });
  }

  void askProgrammed() {
    reading_.ended = ReadStep::Programmed;
    signed_ = client_.programmed(retries_);
    signed_->onFinished([this](const Result<std::int32_t> &r) {
      auto keep = shared_from_this();
      if (failed(r)) {
        return;
      }
      reading_.programmed = r.value;
      done();
    });
  }

  Client &client_;
  int retries_;
  std::shared_ptr<detail::Slot<Reading>> slot_;
  Reading reading_;
  bool programmedKnown_ = false;
  ReplyPtr<std::int32_t> signed_;
  ReplyPtr<std::uint32_t> unsigned_;
};

// The read chain as one reply, from the device type or after one given.
ReplyPtr<Reading> readChain(Client &client, int retries, std::optional<std::int32_t> deviceType,
                            std::optional<std::int32_t> programmed) {
  auto slot = std::make_shared<detail::Slot<Reading>>();
  auto read = std::make_shared<ConfigurationRead>(client, retries, slot);
  // The slot keeps the read going until it finishes or the reply is dropped.
  slot->cancel = [read] {};
  auto reply = std::make_unique<Reply<Reading>>(slot);
  if (deviceType) {
    read->startAfterType(*deviceType, programmed);
  } else {
    read->start();
  }
  return reply;
}

} // namespace

std::vector<Difference> compare(const Configuration &wanted, const Reading &got) {
  std::vector<Difference> differences;
  const Configuration &held = got.configuration;
  if (held.deviceType != wanted.deviceType) {
    differences.push_back({Value::DeviceType, wanted.deviceType, held.deviceType});
  }
  if (got.outputCodeOnWire != toWire(wanted.outputCode)) {
    differences.push_back({Value::OutputCode, toWire(wanted.outputCode), got.outputCodeOnWire});
  }
  if (wanted.turns && held.turns != wanted.turns) {
    differences.push_back({Value::Turns, *wanted.turns, held.turns});
  }
  if (held.fullScale != wanted.fullScale) {
    differences.push_back({Value::FullScale, wanted.fullScale, held.fullScale});
  }
  return differences;
}

ReplyPtr<Reading> Client::readConfiguration(int retries) {
  return readChain(*this, retries, std::nullopt, std::nullopt);
}

ReplyPtr<Reading> Client::readConfiguration(std::int32_t deviceType, std::int32_t programmed,
                                            int retries) {
  return readChain(*this, retries, deviceType, programmed);
}

ReplyPtr<Reading> Client::readAfterType(std::int32_t deviceType, int retries) {
  return readChain(*this, retries, deviceType, std::nullopt);
}

// The sets one after another, each once the previous one is acknowledged, then the read-back.
// Every way it ends goes through end(), the one finish point.
class Client::WriteJob : public std::enable_shared_from_this<WriteJob> {
public:
  WriteJob(Client &client, const Configuration &wanted, Verify verify, int readBackRetries,
           std::optional<Identified> identified, std::shared_ptr<detail::Slot<WriteReport>> slot)
      : client_(client), wanted_(wanted), verify_(verify), readBackRetries_(readBackRetries),
        identified_(identified), slot_(std::move(slot)), aborts_(client.aborts_) {}

  void start() { set(WriteStep::OutputCode); }

private:
  [[nodiscard]] bool aborted() {
    if (client_.aborts_ == aborts_) {
      return false;
    }
    end(Outcome{Status::Aborted, 0, {}});
    return true;
  }

  void set(WriteStep step) {
    if (aborted()) {
      return;
    }
    report_.step = step;
    Value value = Value::FullScale;
    std::int64_t v = wanted_.fullScale;
    if (step == WriteStep::OutputCode) {
      value = Value::OutputCode;
      v = toWire(wanted_.outputCode);
    } else if (step == WriteStep::Turns) {
      value = Value::Turns;
      v = *wanted_.turns;
    }
    // Taken down when the acknowledgement is in, not when it is handed over: a job torn down in
    // between still reports it.
    auto settled = [weak = weak_from_this(), value](const Outcome &o) {
      if (auto job = weak.lock(); job && o.ok()) {
        job->report_.acknowledged.push_back(value);
      }
    };
    ack_ = client_.set(value, v, std::move(settled));
    ack_->onFinished([this, step](const Result<Ack> &r) {
      auto keep = shared_from_this();
      if (!r.ok()) {
        end(r);
      } else if (step == WriteStep::OutputCode) {
        set(wanted_.turns ? WriteStep::Turns : WriteStep::FullScale);
      } else if (step == WriteStep::Turns) {
        set(WriteStep::FullScale);
      } else if (verify_ == Verify::ReadBack) {
        readBack();
      } else {
        report_.step = WriteStep::Done;
        end(r);
      }
    });
  }

  void readBack() {
    if (aborted()) {
      return;
    }
    report_.step = WriteStep::ReadBack;
    if (identified_) {
      const std::optional<std::int32_t> programmed =
          identified_->programmed == 1 ? std::optional<std::int32_t>(1) : std::nullopt;
      read_ = readChain(client_, readBackRetries_, identified_->deviceType, programmed);
    } else {
      read_ = client_.readConfiguration(readBackRetries_);
    }
    read_->onFinished([this](const Result<Reading> &r) {
      auto keep = shared_from_this();
      if (aborted()) {
        return;
      }
      if (!r.ok()) {
        end(r);
        return;
      }
      report_.readBack = r.value;
      report_.differences = compare(wanted_, r.value);
      report_.step = WriteStep::Done;
      end(r);
    });
  }

  void end(const Outcome &outcome) {
    Result<WriteReport> result;
    static_cast<Outcome &>(result) = outcome;
    result.value = report_;
    slot_->finish(std::move(result));
  }

  Client &client_;
  Configuration wanted_;
  Verify verify_;
  int readBackRetries_;
  std::optional<Identified> identified_;
  std::shared_ptr<detail::Slot<WriteReport>> slot_;
  std::uint64_t aborts_;
  WriteReport report_;
  ReplyPtr<Ack> ack_;
  ReplyPtr<Reading> read_;
};

ReplyPtr<WriteReport> Client::writeConfiguration(const Configuration &configuration, Verify verify,
                                                 int readBackRetries,
                                                 std::optional<Identified> identified) {
  auto slot = std::make_shared<detail::Slot<WriteReport>>();
  auto job =
      std::make_shared<WriteJob>(*this, configuration, verify, readBackRetries, identified, slot);
  slot->cancel = [job] {};
  auto reply = std::make_unique<Reply<WriteReport>>(slot);
  job->start();
  return reply;
}

} // namespace ssi::client
