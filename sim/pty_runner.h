// Serves an EncoderModel on a pseudo-terminal, so a program opens the slave device as it would a
// real serial port.
#pragma once

#include "control.h"
#include "link_end.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace sim {

struct RunnerOptions {
  EncoderConfig encoder;
  std::string linkPath;          // symlink to the slave device, empty for none
  bool wireTiming = true;        // pace bytes both ways at the link's bit rate, 10 bits a byte
  SwapOptions swap;              // taking the encoder away and plugging in fresh ones
  bool verbose = false;          // log every frame in and out in hex
  std::int64_t exitAfterMs = -1; // close the pty after this time, as if the cable were pulled
  bool anySpeed = false;         // hear and answer the program whatever speed its port is set to
  std::string controlPath;       // Unix socket for commands at run time, empty for none
};

class PtyRunner {
public:
  enum class Stop : std::uint8_t {
    Requested, // requestStop (SIGINT, SIGTERM) or the control command stop
    Pulled,    // requestPull (SIGUSR2), the control command pull or exitAfterMs
    Failed,    // the pseudo-terminal failed
  };

  explicit PtyRunner(RunnerOptions options, std::ostream &log);
  ~PtyRunner();
  PtyRunner(const PtyRunner &) = delete;
  PtyRunner &operator=(const PtyRunner &) = delete;

  // Opens the pseudo-terminal in raw mode, makes the symlink and opens the control socket; false
  // with a reason in error.
  [[nodiscard]] bool open(std::string &error);
  [[nodiscard]] const std::string &slavePath() const { return slavePath_; }

  // Serves until a stop is asked for; the pty is closed and the symlink removed on return.
  Stop run();

  // Each only writes one byte to a pipe: safe from a signal handler or another thread.
  void requestStop();
  void requestPull();
  void requestSwap(); // take the encoder away now and plug in a fresh one after the gap

  // Only while run() is not running on another thread.
  LinkEnd &link() { return link_; }

private:
  void close();
  [[nodiscard]] std::int64_t elapsedNs() const;
  [[nodiscard]] bool flushDue(std::int64_t nowNs);
  [[nodiscard]] bool readMaster(std::int64_t nowNs);
  void samplePeerSpeed();
  [[nodiscard]] std::string handleControl(std::string_view line);
  void logBytes(std::string_view what, const std::uint8_t *data, std::size_t size);
  void logLine(const std::string &text);

  RunnerOptions options_;
  std::ostream &log_;
  LinkEnd link_;
  int master_ = -1;
  int slave_ = -1; // held open so the master never sees a hang-up when the program closes
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::string slavePath_;
  bool linkMade_ = false;
  std::int64_t startNs_ = 0;
  ControlSocket control_;
  std::optional<Stop> controlStop_; // asked for on the control socket
};

} // namespace sim
