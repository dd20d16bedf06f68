// align: an unprogrammed multiturn encoder counts its turns from its alignment on, which ends
// when the shaft has been turned.
#pragma once

#include "procedures/identify.h"
#include "procedures/procedure.h"

#include "platform/timer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ssi::procedures {

// Presence probes while aligning. The encoder answers the align request once, at the alignment's
// end, and keeps answering other requests meanwhile. So the request is given a short time-out,
// and from then on the encoder is read every poll: one that misses an answer was taken off (and
// whatever answers next is another encoder, which never heard the align request), one that holds
// something else than `expected` is another encoder; either way the alignment ends at once. The
// align request is never sent twice (a second one after the end would start another alignment);
// its late answer is caught as it passes by.
struct Probes {
  client::Reading expected; // what the encoder held before
  int checkMs = 50;         // the align request's own time-out: the time without a probe
  int pollMs = 50;          // between two answered probes
};

struct AlignSettings {
  int timeoutMs = 60000; // the longest the alignment may take
  std::optional<Probes> probes;
  std::function<std::int64_t()> nowMs; // a monotonic clock, for the time it took
};

struct Alignment {
  std::int64_t ms = 0; // how long it took
};

class Align final : public Procedure<Alignment> {
public:
  Align(client::Client &client, TimerFactory &timers, AlignSettings settings);
  ~Align() override;
  void start();
  // Ends it without a result: nothing more is sent, the late answer is no longer watched for.
  // Safe from inside one of its own timers' handlers, where dropping it is not.
  void cancel();

private:
  void answered(client::Outcome outcome);
  void probe();
  void probed(const client::Result<client::Reading> &r);
  void end(Failure failure);

  client::Client &client_;
  AlignSettings settings_;
  std::unique_ptr<Timer> deadline_;
  std::unique_ptr<Timer> pause_;
  std::int64_t startMs_ = 0;
  // The align answer as it came in while a probe was on the wire.
  std::optional<client::Outcome> lateAnswer_;
  bool hooked_ = false;
  std::function<void(client::Direction, const std::uint8_t *, std::size_t)> previousOnFrame_;
  client::ReplyPtr<client::Ack> align_;
  client::ReplyPtr<client::Reading> probe_;
};

// align as a person asks for it: identify, then align an unprogrammed multiturn encoder. Any other
// is refused (BadInput, its type said) before the align request goes out.
class AlignUnprogrammed final : public Procedure<Alignment> {
public:
  AlignUnprogrammed(client::Client &client, TimerFactory &timers, AlignSettings settings,
                    int retries);
  void start();
  // Ends it now as Aborted: nothing is written by an alignment, so nothing is left half done.
  void stop();

private:
  void identified(const Identity &identity);

  client::Client &client_;
  TimerFactory &timers_;
  AlignSettings settings_;
  Identify identify_;
  std::unique_ptr<Align> align_;
};

} // namespace ssi::procedures
