// The shape every procedure shares: listeners added before start(), events told as they happen,
// and one result, told once. A procedure never blocks: it chains the client's replies on the event
// loop. Dropping it cancels what it has not sent yet.
#pragma once

#include "procedures/event.h"
#include "procedures/result.h"

#include <functional>
#include <optional>
#include <utility>

namespace ssi::procedures {

template <class T> class Procedure {
public:
  using Done = std::function<void(const Result<T> &)>;

  Procedure() = default;
  Procedure(const Procedure &) = delete;
  Procedure &operator=(const Procedure &) = delete;
  virtual ~Procedure() = default;

  void listen(Listener listener) { listeners_.add(std::move(listener)); }
  // Runs once with the result.
  void onFinished(Done done) { done_ = std::move(done); }
  [[nodiscard]] bool finished() const { return finished_; }

protected:
  void tell(const Event &event) const { listeners_.tell(event); }
  void tell(Event::Kind kind) const {
    Event e;
    e.kind = kind;
    tell(e);
  }
  void finish(Result<T> result) {
    if (finished_) {
      return;
    }
    finished_ = true;
    if (auto done = std::exchange(done_, nullptr)) {
      done(result);
    }
  }
  // Its driver no longer wants the result: it is never told.
  void forget() {
    finished_ = true;
    done_ = nullptr;
  }
  // A failed request ends the procedure: true then.
  bool failed(const client::Outcome &request, const QString &doing) {
    if (request.ok()) {
      return false;
    }
    finish(requestFailed(request, doing));
    return true;
  }

private:
  Listeners listeners_;
  Done done_;
  bool finished_ = false;
};

} // namespace ssi::procedures
