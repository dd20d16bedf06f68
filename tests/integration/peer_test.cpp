// The program on the real serial backend and real timers answers a peer that sits on the master
// side of a pseudo-terminal, the way an encoder would.
#include "support/real_program.h"

#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

using namespace ssi;
using namespace ssi::test;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The peer's end of the link: the master of a pseudo-terminal whose slave the program opens.
class PeerPty {
public:
  PeerPty() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) {
      return;
    }
    const char *name = ::ptsname(fd_);
    if (name != nullptr) {
      slave_ = QString::fromLocal8Bit(name);
    }
  }
  ~PeerPty() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  PeerPty(const PeerPty &) = delete;
  PeerPty &operator=(const PeerPty &) = delete;

  [[nodiscard]] QString slave() const { return slave_; }

  void send(const Bytes &bytes) const {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Collects what the program writes until `n` bytes have come (the wait is for I/O).
  [[nodiscard]] Bytes receive(std::size_t n, int timeoutMs = 3000) {
    (void)QTest::qWaitFor(
        [&] {
          std::uint8_t buf[64];
          const ssize_t got = ::read(fd_, buf, sizeof buf);
          if (got > 0) {
            pending_.insert(pending_.end(), buf, buf + got);
          }
          return pending_.size() >= n;
        },
        timeoutMs);
    const auto take = std::min(n, pending_.size());
    Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    return out;
  }

  // The line speed the slave side is set to (a pseudo-terminal shares its settings).
  [[nodiscard]] speed_t lineSpeed() const {
    termios tio{};
    ::tcgetattr(fd_, &tio);
    return ::cfgetospeed(&tio);
  }

private:
  int fd_ = -1;
  QString slave_;
  Bytes pending_;
};

TEST(Peer, GetSetAlignAndADelayedSpeedSwitch) {
  PeerPty peer;
  ASSERT_FALSE(peer.slave().isEmpty());
  RealProgram program(peer.slave());
  TForm1 &f = *program.form;
  program.port.open(); // the link as after Connect, without the program's own read chain
  ASSERT_TRUE(program.port.isOpen());
  EXPECT_EQ(peer.lineSpeed(), static_cast<speed_t>(B9600));

  peer.send({'g', 1, CR, LF});
  EXPECT_EQ(peer.receive(6), (Bytes{'G', 1, 1, 0, CR, LF}));
  peer.send({'g', 9, CR, LF, 'g', 9, CR, LF});
  EXPECT_EQ(peer.receive(14), (Bytes{'G', 9, 0, 1, 0, CR, LF, 'G', 9, 0, 2, 0, CR, LF}));

  peer.send({'s', 2, 0x20, 0x00, CR, LF});
  EXPECT_EQ(peer.receive(5), (Bytes{'S', 2, 0, CR, LF}));
  EXPECT_EQ(f.Edit2->currentText(), "8192");
  peer.send({'g', 2, CR, LF});
  EXPECT_EQ(peer.receive(7), (Bytes{'G', 2, 0x20, 0x00, 0, CR, LF}));

  peer.send({'s', 3, 0x04, 0x00, 0x00, 0x00, CR, LF});
  EXPECT_EQ(peer.receive(5), (Bytes{'S', 3, 0, CR, LF}));
  EXPECT_EQ(f.Edit3->text(), "67108864");
  EXPECT_EQ(f.state.FullScaleCount, 67108864);

  peer.send({'a', CR, LF});
  EXPECT_EQ(peer.receive(4), (Bytes{'A', 0, CR, LF}));

  // The acknowledgement leaves at the old speed; the switch follows half a second later.
  peer.send({'s', 4, 11, CR, LF});
  EXPECT_EQ(peer.receive(5), (Bytes{'S', 4, 0, CR, LF}));
  QElapsedTimer sinceAck;
  sinceAck.start();
  EXPECT_EQ(f.Baud->text(), "Connected at 115200 bps");
  EXPECT_EQ(program.port.speed(), br9600);
  EXPECT_EQ(peer.lineSpeed(), static_cast<speed_t>(B9600));
  ASSERT_TRUE(QTest::qWaitFor([&] { return program.port.speed() == br115200; }, 5000));
  // Timer2 may fire a little early (coarse timers), never right after the acknowledgement.
  EXPECT_GE(sinceAck.elapsed(), 400);
  EXPECT_EQ(peer.lineSpeed(), static_cast<speed_t>(B115200));
  EXPECT_FALSE(f.Timer2->enabled());

  peer.send({'g', 4, CR, LF});
  EXPECT_EQ(peer.receive(7), (Bytes{'G', 4, 0x10, 0x00, 0, CR, LF}));
  EXPECT_TRUE(program.dialogs.shown.empty()) << program.dialogs.texts().join('|').toStdString();
}

} // namespace
