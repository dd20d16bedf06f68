// What an onlooker (the communication log, the position plot) is told about the link. The window
// calls it only when one is set, so without one the receive path pays a single test per frame.
#pragma once

#include "protocol/frame_decoder.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ssi {

class LinkObserver {
public:
  virtual ~LinkObserver() = default;
  virtual void linkOpened() = 0;
  // The port closed, on purpose or because the device went; an onlooker that keeps what it
  // learnt of the encoder forgets it here.
  virtual void linkClosed() {}
  // `cyclic`: a cyclic position reading was running when the frame went out or came in.
  virtual void frameSent(const std::uint8_t *frame, std::size_t length, bool cyclic) = 0;
  virtual void frameReceived(const std::uint8_t *frame, std::size_t length, bool cyclic) = 0;
  virtual void bytesDropped(DropReason reason, const std::uint8_t *bytes, std::size_t length) = 0;
};

// Several onlookers behind the window's one hook, told in the order they were added.
class LinkObservers final : public LinkObserver {
public:
  void add(LinkObserver *observer) {
    if (observer != nullptr) {
      observers_.push_back(observer);
    }
  }
  void remove(LinkObserver *observer) { std::erase(observers_, observer); }
  // A hook for one onlooker that attaches itself and later detaches with nullptr.
  [[nodiscard]] std::function<void(LinkObserver *)> hook() {
    return [this, attached = static_cast<LinkObserver *>(nullptr)](LinkObserver *o) mutable {
      remove(attached);
      add(o);
      attached = o;
    };
  }

  void linkOpened() override {
    for (LinkObserver *o : observers_) {
      o->linkOpened();
    }
  }
  void linkClosed() override {
    for (LinkObserver *o : observers_) {
      o->linkClosed();
    }
  }
  void frameSent(const std::uint8_t *frame, std::size_t length, bool cyclic) override {
    for (LinkObserver *o : observers_) {
      o->frameSent(frame, length, cyclic);
    }
  }
  void frameReceived(const std::uint8_t *frame, std::size_t length, bool cyclic) override {
    for (LinkObserver *o : observers_) {
      o->frameReceived(frame, length, cyclic);
    }
  }
  void bytesDropped(DropReason reason, const std::uint8_t *bytes, std::size_t length) override {
    for (LinkObserver *o : observers_) {
      o->bytesDropped(reason, bytes, length);
    }
  }

private:
  std::vector<LinkObserver *> observers_;
};

} // namespace ssi
