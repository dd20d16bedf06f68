// Presence: a station's polls of its cable. Find asks until an encoder answers; WatchRemoval reads
// the encoder on the cable until it goes. Align's probes judge their answers as the watch does.
#pragma once

#include "procedures/procedure.h"

#include "platform/timer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace ssi::procedures {

// The same configuration, output code on the wire and programmed flag: two encoders that hold the
// same are not told apart by a reading.
[[nodiscard]] bool holdsTheSame(const client::Reading &a, const client::Reading &b);

// What the answer to a presence poll (a whole read) says of the encoder that was there.
enum class Presence : std::uint8_t {
  There,   // it answered, holding what it held (a device error is an answer too)
  Silent,  // no answer: taken off, or one answer lost
  Another, // what answered holds something else: another encoder
  LinkLost,
  Aborted,
};
// `holding`: what the encoder held; null: any answer is its.
[[nodiscard]] Presence presence(const client::Result<client::Reading> &answer,
                                const client::Reading *holding);

// What Find and WatchRemoval share: one request out at a time, the pause after an answer, and a
// cancel that is safe from inside the pause's handler, where dropping the procedure is not.
template <class T, class Answer> class Polling : public Procedure<T> {
public:
  void start() { poll(); }
  // Ends it without a result.
  void cancel() {
    this->forget();
    pause_->setEnabled(false);
    reply_.reset();
  }

protected:
  Polling(client::Client &client, TimerFactory &timers)
      : client_(client), pause_(timers.createTimer()) {
    pause_->setHandler([this] {
      pause_->setEnabled(false);
      poll();
    });
  }
  // Sends the next request into reply_.
  virtual void poll() = 0;
  void pollAfter(int ms) {
    pause_->setInterval(ms);
    pause_->setEnabled(true);
  }

  client::Client &client_;
  client::ReplyPtr<Answer> reply_;

private:
  std::unique_ptr<Timer> pause_;
};

// The device type asked until an encoder answers: a missed answer was the pause, and an answer
// that is no device type's is asked again after pauseMs. Ends with the device type, or why the
// cable can no longer be polled. Tells no event: its driver says what it waits for.
class Find final : public Polling<std::int32_t, std::int32_t> {
public:
  Find(client::Client &client, TimerFactory &timers, int pauseMs)
      : Polling(client, timers), pauseMs_(pauseMs) {}

private:
  void poll() override;
  void answered(const client::Result<std::int32_t> &r);

  int pauseMs_;
};

struct RemovalSettings {
  // What the encoder on the cable holds; none: the first answer tells it.
  std::optional<client::Reading> holding;
  // Polls in a row without an answer that count as taken off; fewer are forgiven.
  int silentPolls = 1;
  int pauseMs = 50; // after an answered poll; after a missed one the time-out was the pause
};

struct Removal {
  bool another = false; // another encoder answered in its place; false: it stopped answering
};

// The encoder on the cable read every pause until it stops answering, or until what answers holds
// something else (another encoder put in its place, however quickly). Tells no event.
class WatchRemoval final : public Polling<Removal, client::Reading> {
public:
  WatchRemoval(client::Client &client, TimerFactory &timers, const RemovalSettings &settings)
      : Polling(client, timers), settings_(settings) {}
  // What the encoder on the cable holds, as far as the watch has learnt it.
  [[nodiscard]] const std::optional<client::Reading> &holding() const { return settings_.holding; }

private:
  void poll() override;
  void answered(const client::Result<client::Reading> &r);

  RemovalSettings settings_;
  int silent_ = 0; // polls in a row without an answer
};

} // namespace ssi::procedures
