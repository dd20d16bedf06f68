// Serves an EncoderModel on a pseudo-terminal, so a program opens the slave device as it would a
// real serial port.
#pragma once

#include "encoder_model.h"

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>

namespace sim {

struct RunnerOptions {
  EncoderConfig encoder;
  std::string linkPath;          // symlink to the slave device, empty for none
  bool wireTiming = true;        // pace bytes out at the link's bit rate, 10 bits a byte
  bool verbose = false;          // log every frame in and out in hex
  std::int64_t exitAfterMs = -1; // close the pty after this time, as if the cable were pulled
};

class PtyRunner {
public:
  enum class Stop : std::uint8_t {
    Requested, // requestStop (SIGINT, SIGTERM)
    Pulled,    // requestPull (SIGUSR1) or exitAfterMs
    Failed,    // the pseudo-terminal failed
  };

  explicit PtyRunner(RunnerOptions options, std::ostream &log);
  ~PtyRunner();
  PtyRunner(const PtyRunner &) = delete;
  PtyRunner &operator=(const PtyRunner &) = delete;

  // Opens the pseudo-terminal in raw mode and makes the symlink; false with a reason in error.
  [[nodiscard]] bool open(std::string &error);
  [[nodiscard]] const std::string &slavePath() const { return slavePath_; }

  // Serves until a stop is asked for; the pty is closed and the symlink removed on return.
  Stop run();

  // Both only write to a pipe: safe from a signal handler or another thread.
  void requestStop();
  void requestPull();

  // Only while run() is not running on another thread.
  EncoderModel &model() { return model_; }

private:
  struct TxByte {
    std::uint8_t byte;
    std::int64_t atUs;
  };

  void close();
  [[nodiscard]] std::int64_t elapsedUs() const;
  void queueOut(const std::vector<std::uint8_t> &out, std::int64_t nowUs);
  [[nodiscard]] bool flushDue(std::int64_t nowUs);
  [[nodiscard]] bool readMaster(std::int64_t nowUs);
  [[nodiscard]] std::int64_t nextWakeUs(bool withTx) const;
  void logBytes(std::string_view what, const std::uint8_t *data, std::size_t size);

  RunnerOptions options_;
  std::ostream &log_;
  EncoderModel model_;
  int master_ = -1;
  int slave_ = -1; // held open so the master never sees a hang-up when the program closes
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::string slavePath_;
  bool linkMade_ = false;
  std::int64_t startNs_ = 0;
  std::int32_t txBps_ = 9600;
  std::int64_t txFreeUs_ = 0; // when the line is free for the next byte
  std::deque<TxByte> tx_;
};

} // namespace sim
