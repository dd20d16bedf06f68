// Arbitrary bytes from the link into the window: the receiver, the responder answering a peer
// and every handler of an encoder's answers run on them. Nothing may crash or misbehave under
// the sanitizers, whatever the fields hold.
#include "window/app/tform1.h"
#include "window/link/tform2.h"
#include "platform/errors.h"

#include <QApplication>

#include <deque>

namespace {

using namespace ssi;

class LinkPort final : public SerialPort {
public:
  [[nodiscard]] QString portName() const override { return QStringLiteral("fuzz"); }
  void setPortName(const QString &) override {}
  [[nodiscard]] std::int32_t speed() const override { return speed_; }
  void setSpeed(std::int32_t setting) override { speed_ = setting; }
  void open() override { open_ = true; }
  void close() override { open_ = false; }
  [[nodiscard]] bool isOpen() const override { return open_; }
  [[nodiscard]] std::int32_t bytesAvailable() const override {
    return static_cast<std::int32_t>(in.size());
  }
  std::int32_t read(std::uint8_t *dst, std::int32_t n) override {
    std::int32_t moved = 0;
    for (; moved < n && !in.empty(); ++moved) {
      dst[moved] = in.front();
      in.pop_front();
    }
    return moved;
  }
  void write(const std::uint8_t *data, std::int32_t n) override {
    if (!open_ || n <= 0 || n > 40 || data == nullptr) {
      throw PortError("write refused");
    }
  }
  std::deque<std::uint8_t> in;

private:
  std::int32_t speed_ = br9600;
  bool open_ = false;
};

class IdleTimer final : public Timer {
public:
  void setInterval(int ms) override { interval_ = ms; }
  [[nodiscard]] int interval() const override { return interval_; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  [[nodiscard]] bool enabled() const override { return enabled_; }

private:
  int interval_ = 1000;
  bool enabled_ = false;
};

struct Quiet final : Dialogs, PortDirectory, Help, TimerFactory, FileDialogs {
  void messageBox(const QString &, const QString &) override {}
  void errorBox(const QString &) override {}
  std::optional<QString> askText(const QString &, const QString &) override { return std::nullopt; }
  [[nodiscard]] QStringList portNames() override { return {QStringLiteral("fuzz")}; }
  [[nodiscard]] CableLookup findCable() override { return {}; }
  void showContents(const QString &) override {}
  void close() override {}
  QString openFileName(const QString &, const QString &) override { return {}; }
  QString saveFileName(const QString &, const QString &, const QString &) override { return {}; }
  [[nodiscard]] std::unique_ptr<Timer> createTimer() override {
    return std::make_unique<IdleTimer>();
  }
};

QApplication &application() {
  static int argc = 1;
  static char name[] = "fuzz_responder";
  static char *argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: Qt's font database is made after the application (when the window loads its
  // face), so at exit it would go first and the application's teardown would use it gone.
  static QApplication *app = new QApplication(argc, argv);
  return *app;
}

// Field texts the responder converts; the first input byte picks one.
const char *const kTexts[] = {"4096", "", "abc", " -12", "$FFFFFFFF", "2147483648", "0x10", "1"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  application();
  if (size == 0) {
    return 0;
  }
  // One window for every input (building one costs more than running it); each input starts
  // from a fresh state.
  static Quiet quiet;
  static LinkPort port;
  static TForm1 form(Platform{quiet, port, quiet, quiet, quiet, quiet});
  form.state = SessionState{};
  port.in.clear();
  const std::uint8_t pick = data[0];
  form.Edit2->setEditText(QString::fromLatin1(kTexts[pick % 8]));
  form.Edit3->setText(QString::fromLatin1(kTexts[(pick / 8) % 8]));
  form.InitForm(pick % 4);
  form.ComboDevice1->setItemIndex(pick % 5);
  port.open();
  port.in.assign(data + 1, data + size);
  form.ComPortRxChar(static_cast<std::int32_t>(size - 1));
  return 0;
}
