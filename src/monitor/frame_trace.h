// The window's -v: each frame sent and received on standard error, one line each as ssi-cli's
// --log writes it (milliseconds since the link opened, direction, hex, meaning); with -vv also
// the bytes the receiver dropped. Sits in front of the window's other onlooker and passes every
// call on to it.
#pragma once

#include "platform/link_observer.h"

#include <QElapsedTimer>

#include <functional>

#include <cstdio>

namespace ssi {

class FrameTrace final : public LinkObserver {
public:
  FrameTrace(std::FILE *out, int verbosity);

  // The communication log and the plot, while they look on; nullptr when they do not.
  void setNext(LinkObserver *next) { next_ = next; }
  // Milliseconds since the link opened, as the lines show; a test sets its own.
  void setClock(std::function<qint64()> clock) { clock_ = std::move(clock); }

  void linkOpened() override;
  void linkClosed() override;
  void frameSent(const std::uint8_t *frame, std::size_t length, bool cyclic) override;
  void frameReceived(const std::uint8_t *frame, std::size_t length, bool cyclic) override;
  void bytesDropped(DropReason reason, const std::uint8_t *bytes, std::size_t length) override;

private:
  void line(const char *direction, const std::uint8_t *bytes, std::size_t length,
            std::string_view meaning);

  std::FILE *out_;
  int verbosity_;
  LinkObserver *next_ = nullptr;
  QElapsedTimer opened_;
  std::function<qint64()> clock_;
};

} // namespace ssi
