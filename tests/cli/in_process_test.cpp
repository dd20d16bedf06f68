// ssi-cli's commands run inside the test process: fake ports with the encoder model at their far
// end, the manual clock, and an event loop that pumps both. No process, no pseudo-terminal.
#include "cli/command.h"
#include "cli/nearest_word.h"
#include "cli/options.h"
#include "cli/program_report.h"
#include "cli/runner.h"
#include "config/parameter_file.h"
#include "support/cli_run.h"
#include "support/encoder_far_end.h"
#include "support/fake_serial_port.h"
#include "support/fake_sysfs.h"
#include "support/file_size_limit.h"
#include "support/manual_clock.h"
#include "support/port_handle.h"
#include "support/recording_dialogs.h"
#include "support/store_sink.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <vector>

#include <unistd.h>

namespace ssi::test {
namespace {

// A cable with an encoder on it.
struct Cable {
  // The encoder is handed the port while it is being built, so port has to stay declared above
  // encoder: members are initialised in the order of their declaration, not in that of the
  // initialiser list.
  Cable(ManualClock &clock, sim::EncoderConfig config) : encoder(port, clock, config) {}
  FakeSerialPort port;
  EncoderFarEnd encoder;
};

// Delivers what the far ends sent and moves virtual time on, a millisecond at a time, until the
// command quits. A command that never finishes is given up after ten virtual minutes.
class PumpLoop final : public cli::EventLoop {
public:
  // Both references belong to the fixture, so the loop sees a cable that is plugged while a
  // command runs. They have to outlive the loop, which cli() makes afresh for every run.
  PumpLoop(ManualClock &clock, std::deque<Cable> &cables) : clock_(clock), cables_(cables) {}
  void exec() override {
    // The limit counts from the start of this run because the clock goes on from one run of a test
    // to the next. A run that begins at 3000 ms is given up at 603000 ms.
    const std::int64_t giveUp = clock_.now() + 600'000;
    while (!quit_ && clock_.now() < giveUp) {
      // Timers that are due run before the far ends' bytes are delivered. As long as something was
      // delivered, the loop goes round again without moving the clock, so a whole exchange without
      // latency takes place at one instant of virtual time and the tests can compare times to the
      // millisecond.
      clock_.runDue();
      bool delivered = false;
      for (Cable &c : cables_) {
        // deliver() must stand on the left of the "or". The other way round, the first cable that
        // delivered something would short-circuit the rest, and the cables behind it would get no
        // turn in this round.
        delivered = c.port.deliver() || delivered;
      }
      // One millisecond at a time, so no timer's moment is jumped over. Once quit() was called the
      // clock stands still, and a test that reads it after the run gets the moment at which the
      // command ended.
      if (!delivered && !quit_) {
        clock_.advance(1);
      }
    }
  }
  // Only raises the flag, so the round in progress is finished and exec() leaves at its next look
  // at the condition. Nothing lowers the flag again: a loop serves one exec().
  void quit() override { quit_ = true; }

private:
  ManualClock &clock_;
  std::deque<Cable> &cables_;
  bool quit_ = false;
};

// Standard output or error of one run, as text.
class Capture {
public:
  // open_memstream keeps the addresses of buffer_ and size_ and writes to them later. Both are
  // declared above file_, so their initial null and 0 are in place before the stream exists;
  // declared below it, they would be reset after the stream was opened.
  Capture() : file_(::open_memstream(&buffer_, &size_)) {}
  ~Capture() {
    // The stream goes first, because closing it may still write to the buffer and move it. The
    // buffer itself comes from malloc and is the caller's to free once the stream is closed;
    // freeing a null pointer does nothing.
    if (file_ != nullptr) {
      std::fclose(file_);
    }
    std::free(buffer_);
  }
  // A copy would close the same stream and free the same buffer a second time, and the stream
  // would still point at the members of the first object.
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;
  [[nodiscard]] std::FILE *file() const { return file_; }
  [[nodiscard]] QString text() {
    // buffer_ and size_ are valid only after a flush or a close, and the buffer may move while it
    // grows. So flush first and read the two members after it; the text is copied into the QString
    // and does not depend on the buffer any more.
    std::fflush(file_);
    return QString::fromUtf8(buffer_, static_cast<qsizetype>(size_));
  }

private:
  char *buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE *file_;
};

// Everything a test's runs share: one clock that keeps going, the cables in the order they are
// handed out, the fake list of ports and a temporary folder. Calling cli() twice in one test
// therefore continues in the same world, with the backups and records of the first run still
// there.
class InProcess : public ::testing::Test {
protected:
  // Backups go to the test's own folder, and no settings file of the user's is read.
  InProcess() {
    // The members are built before this body runs, so dir_ already names a real folder here. The
    // variables hold for the whole process, which is how code that looks up these folders by
    // environment ends up inside the test's own.
    qputenv("XDG_STATE_HOME", dir_.filePath(QStringLiteral("state")).toUtf8());
    qputenv("XDG_CONFIG_HOME", dir_.filePath(QStringLiteral("config")).toUtf8());
  }
  ~InProcess() override {
    // Taken back while the folder still exists: dir_ is a member and is removed only after this
    // body. A later test in the same process then does not inherit paths to a folder that is gone.
    qunsetenv("XDG_STATE_HOME");
    qunsetenv("XDG_CONFIG_HOME");
  }

  // Sorted by name. The names begin with a running number such as 000002-, so the first entry is
  // the oldest backup and the last the newest. A folder that does not exist yet gives an empty
  // list, which tests use to show that no backup was kept.
  [[nodiscard]] QStringList backups() const {
    return QDir(dir_.filePath(QStringLiteral("state/ssi-programmer/backups")))
        .entryList(QDir::Files, QDir::Name);
  }
  // Adds a cable for a port that will be opened later; ports take cables in the order of plugging.
  // The reference stays good while more cables are added, since a deque does not move its elements
  // when it grows at the end, and ends when cables_ is cleared.
  Cable &plug(sim::EncoderConfig config) { return cables_.emplace_back(clock_, config); }

  // Runs one command line from parsing to exit code. The command gets its ports from factory, its
  // time from clock_ and its waiting from the pump loop, and it writes to two memory streams, so a
  // test can look at code, standard output and standard error as values.
  CliRun cli(const QStringList &args) {
    const PortFactory factory = [this]() -> std::unique_ptr<SerialPort> {
      // The index counts over all runs of a test and does not start again with each one. A cable
      // that one run has used is not handed to the next, so a test plugs a further cable for every
      // further port it expects to be opened.
      const std::size_t next = portsMade_++;
      // One port too many is a failure of the test, but the run still needs a port to go on with.
      // A default cable is added so that the index below is in range and the test ends with a
      // message instead of a crash.
      if (next >= cables_.size()) {
        ADD_FAILURE() << "more ports opened than cables plugged";
        plug(sim::EncoderConfig{});
      }
      // The command owns just the handle. The fake port stays in cables_, which is why tests can
      // still ask it for its name, its speed, its writes and its open and close counts after the
      // run has ended.
      return std::make_unique<PortHandle>(cables_[next].port);
    };
    PumpLoop loop(clock_, cables_);
    Capture out;
    Capture err;
    CliRun r;
    // The records straight in the file, answered on the manual clock: the program's journal
    // answers from threads of its own, which this loop does not wait for.
    const cli::RecordOpener openRecords = [](const production::RecordTarget &target,
                                             TimerFactory &timers, cli::RecordsOpened opened) {
      QString error;
      // The opener answers before it returns. On failure it passes no sink and the reason, on
      // success a sink that has taken over the store and an empty reason, so the receiver can tell
      // the two apart by the pointer.
      auto store = production::RecordStore::open(target, error);
      if (!store) {
        opened(nullptr, error);
        return;
      }
      opened(std::make_unique<StoreSink>(std::move(store), timers), QString());
    };
    r.code =
        cli::run(args, {directory_, factory, clock_, loop, out.file(), err.file(), openRecords});
    r.out = out.text();
    r.err = err.text();
    return r;
  }

  // Writes a file into the test's folder and gives its full path. An existing file of that name is
  // replaced, which lets a loop use one name for many contents. Folders in the name are not made:
  // a test with "config/..." or "state/..." creates them first. The QFile is closed, and so
  // flushed, before the caller gets the path.
  QString file(const QString &name, const QByteArray &content) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    return path;
  }

  ManualClock clock_;
  // A deque and not a vector: tests and scheduled callbacks hold references to cables while more
  // are added, and a vector would move its elements when it grows.
  std::deque<Cable> cables_;
  FakePortDirectory directory_;
  // Number of ports the factory has handed out in this test, and at the same time the index of the
  // next free cable. A value of 0 after a run proves that the command line was refused before a
  // port was even asked for.
  std::size_t portsMade_ = 0;
  QTemporaryDir dir_;
};

TEST_F(InProcess, ReadPrintsTheConfigurationOnTheNamedPortAtTheGivenSpeed) {
  Cable &cable = plug(sim::defaultConfig(3));
  const CliRun r = cli({"--port=/dev/ttyTEST", "--baud", "19200", "read"});
  ASSERT_EQ(r.code, 0) << show(r);
  // The numbers belong together: 16384 turns of 4096 counts each are 67108864 counts, 2 to the
  // power of 26, which is the 26 bits in the device's name.
  EXPECT_EQ(r.out, "device: multiturn26 (Multiturn SSI 26-bit)\noutput_code: gray\n"
                   "full_scale: 67108864\nturns: 16384\ncounts_per_turn: 4096\n"
                   "programmed: yes\n");
  EXPECT_EQ(cable.port.portName(), "/dev/ttyTEST");
  EXPECT_EQ(cable.port.speed(), br19200);
  // Opened once and closed once: the command has let go of the port by the time cli() returns, and
  // it did not reopen it on the way.
  EXPECT_EQ(cable.port.openCount, 1);
  EXPECT_EQ(cable.port.closeCount, 1);
}

TEST_F(InProcess, WithoutAPortTheCableIsFoundByItsIdentity) {
  Cable &cable = plug(sim::defaultConfig(1));
  directory_.cable = {CableLookup::Found, QStringLiteral("ttyUSB3")};
  const CliRun r = cli({"identify"});
  ASSERT_EQ(r.code, 0) << show(r);
  EXPECT_EQ(cable.port.portName(), "ttyUSB3");

  // No second cable is plugged for this run. With the directory reporting the cable as absent the
  // command has to stop before it asks for a port, so the count below stays at the one port of the
  // first run.
  directory_.cable = {CableLookup::CableAbsent, {}};
  const CliRun none = cli({"identify"});
  EXPECT_EQ(none.code, 3) << show(none);
  EXPECT_TRUE(none.err.contains("--port DEVICE")) << show(none);
  EXPECT_TRUE(none.err.contains("ssi-cli ports lists the serial ports; --wait waits"))
      << show(none);
  EXPECT_EQ(portsMade_, 1u);
}

TEST_F(InProcess, BadCommandLinesExit2AndOpenNoPort) {
  // A cable is there although no case may use it. If a bad line got as far as a port, the count at
  // the end would show it, without the factory's own complaint about missing cables on top.
  plug(sim::defaultConfig(1));
  const struct {
    QStringList args;
    const char *says;
  } cases[] = {
      {{"--speed", "read"}, "unknown option --speed (see ssi-cli --help)"},
      {{"read", "--port", "/dev/x"}, "unknown option --port for read"},
      {{"read", "extra"}, "read: unexpected extra"},
      {{"--port"}, "--port needs a value"},
      {{"--json=yes", "read"}, "--json takes no value"},
      {{"--retries", "11", "read"}, "--retries 11: give a whole number from 0 to 10"},
      {{"write"}, "write needs a FILE"},
      {{"--baud", "14400", "read"},
       "--baud 14400: the speeds are 1200, 2400, 4800, 9600, 19200, 38400, 57600 and 115200"},
      {{"speed", "14400"},
       "speed 14400: the speeds are 1200, 2400, 4800, 9600, 19200, 38400, 57600 and 115200"},
      {{"position", "--count=0", "--follow"}, "--count 0: give a whole number"},
      {{"program", "enc.json", "--count", "x"}, "--count needs a whole number"},
      {{"--port", "/dev/x", "frobnicate"}, "unknown command frobnicate"},
      {{}, "no command given"},
      {{"--port", "rfc2217://bench-3", "read"},
       "Port rfc2217://bench-3 is not of the form rfc2217://HOST:PORT or socket://HOST:PORT"},
      {{"--port=socket://bench-3:2000/ttyS0", "identify"}, "is not of the form"},
      {{"serve", "--slot", "A=usb-serial:"}, "--slot A=usb-serial:: give the cable's serial"},
      {{"program", "enc.json", "--port", "/dev/ttyUSB0", "--port", "socket://:2000"},
       "Port socket://:2000 is not of the form"},
  };
  // A usage error leaves standard output empty in each case, so a script that reads the output
  // never takes an error text for a result. The message goes to standard error and the exit code
  // is 2.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.code, 2) << show(r);
    EXPECT_TRUE(r.err.contains(c.says)) << show(r);
    EXPECT_TRUE(r.out.isEmpty()) << show(r);
  }
  EXPECT_EQ(portsMade_, 0u);
}

TEST_F(InProcess, HelpAndVersionWinAnywhere) {
  const struct {
    QStringList args;
    const char *startsWith;
  } cases[] = {
      {{"read", "--help"}, "Usage: ssi-cli [OPTIONS] read\n"},
      {{"-h", "--speed"}, "Usage: ssi-cli [--port DEVICE]"},
      {{"write", "--bogus", "--help"}, "Usage: ssi-cli [OPTIONS] write FILE [--no-verify]"},
      {{"help"}, "Usage: ssi-cli [--port DEVICE]"},
      {{"help", "--help"}, "Usage: ssi-cli [OPTIONS] help [COMMAND]\n"},
      {{"program", "--version"}, "ssi-cli "},
      {{"-V", "read"}, "ssi-cli "},
  };
  // Several of these lines hold a mistake as well, such as the unknown --speed beside -h or
  // --bogus before --help. The request for help or the version is still answered, on standard
  // output and with exit code 0.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.code, 0) << show(r);
    EXPECT_TRUE(r.out.startsWith(c.startsWith)) << show(r);
  }
  EXPECT_EQ(portsMade_, 0u);
}

// Each command's help is its own part of the manual: its usage, what it does, its options and its
// examples, and nothing of the other commands.
TEST_F(InProcess, HelpOfOneCommandGivesItsUsageOptionsAndExamplesOnly) {
  // The checks run over the command table itself, so a command added there is covered without a
  // change here, and fails here if its help leaves out one of its options or examples.
  for (const cli::CommandEntry &c : cli::commandTable()) {
    const QString name = QLatin1String(c.name);
    SCOPED_TRACE(name.toStdString());
    const CliRun help = cli({"help", name});
    ASSERT_EQ(help.code, 0) << show(help);
    // The two ways to ask must give the same text to the last character, so there is one source
    // for both.
    EXPECT_EQ(cli({name, "--help"}).out, help.out);
    EXPECT_TRUE(help.out.startsWith(cli::usageLine(&c) + "\n")) << show(help);
    EXPECT_TRUE(help.out.contains(QString::fromLatin1(c.help).split('\n').first()));
    for (const cli::OptionRow &o : c.options) {
      EXPECT_TRUE(help.out.contains("\n  " + QLatin1String(o.name))) << o.name;
    }
    for (const QString &example : QString::fromLatin1(c.examples).split('\n', Qt::SkipEmptyParts)) {
      EXPECT_TRUE(help.out.contains("  " + example + '\n')) << example.toStdString();
    }
    // The first line of a command's help serves as its mark: found in another command's text, it
    // shows that the two were mixed. Entries are told apart by address, so this relies on
    // commandTable() giving the same objects at every call, and on first lines that differ between
    // commands.
    for (const cli::CommandEntry &other : cli::commandTable()) {
      if (&other != &c) {
        EXPECT_FALSE(help.out.contains(QString::fromLatin1(other.help).split('\n').first()))
            << other.name;
      }
    }
    EXPECT_FALSE(help.out.contains("Parameter files:")) << show(help);
  }
}

// A word that is not known is answered with the nearest one there is and a one-line usage.
TEST_F(InProcess, UnknownWordsSayTheNearestOneAndAOneLineUsage) {
  const struct {
    QStringList args;
    const char *says;
    const char *usage;
  } cases[] = {
      {{"wrte", "f.json"}, "unknown command wrte (did you mean write?)", "COMMAND [ARGS]"},
      {{"prog"}, "unknown command prog (did you mean program?)", "COMMAND [ARGS]"},
      {{"frobnicate"}, "unknown command frobnicate (see ssi-cli --help)", "COMMAND [ARGS]"},
      {{"--tiemout", "5", "read"}, "unknown option --tiemout (did you mean --timeout?)",
       "COMMAND [ARGS]"},
      {{"write", "--no-verfy", "f.json"},
       "unknown option --no-verfy for write (did you mean --no-verify?)",
       "write FILE [--no-verify] [--no-align] [--dry-run] [--no-backup]"},
      {{"read", "--port", "/dev/x"}, "unknown option --port for read (it goes before the command)",
       "read"},
      {{"-q", "-v", "read"}, "-q and -v say opposite things", "read"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.code, 2) << show(r);
    EXPECT_TRUE(r.out.isEmpty()) << show(r);
    // Exactly two lines, the message and the usage. A longer usage text would push the message out
    // of sight, and the ASSERT also guards the two indexes below.
    const QStringList lines = r.err.split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << show(r);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("ssi-cli: ") + c.says)) << show(r);
    // A line whose command was not recognised gets the general usage and a pointer to the help.
    // Once the command is known, its own usage line is shown and the pointer is left out, so "read
    // --port" ends with "Usage: ssi-cli [OPTIONS] read".
    EXPECT_EQ(lines[1], QStringLiteral("Usage: ssi-cli [OPTIONS] ") + c.usage +
                            (QString::fromLatin1(c.usage) == "COMMAND [ARGS]"
                                 ? "; ssi-cli help [COMMAND] says more"
                                 : ""));
  }
  // The help command with an unknown word gives one line and no usage. The suggestion is the same
  // as for the word typed as a command: "wirte" is "write" with two neighbouring letters swapped.
  const CliRun help = cli({"help", "wirte"});
  EXPECT_EQ(help.code, 2) << show(help);
  EXPECT_EQ(help.err, "ssi-cli: unknown command wirte (did you mean write?)\n");
  EXPECT_EQ(portsMade_, 0u);
}

// -v puts each request and answer on standard error as --log - does, -vv the port's life beside
// them; -q leaves the result and what went wrong.
TEST_F(InProcess, VerboseShowsTheFramesAndQuietOnlyTheResult) {
  // Picks the frame lines out of standard error and drops what stands before the arrow, so that
  // runs are compared by what went over the wire. Runs of blanks are squeezed to one first. A line
  // such as "X -> 67 05" becomes "-> 67 05"; messages and the "--" lines of -vv have no arrow as
  // their second word and are left out.
  const auto frameLines = [](const QString &err) {
    QStringList frames;
    for (const QString &line : err.split('\n', Qt::SkipEmptyParts)) {
      const QStringList words = line.simplified().split(' ');
      if (words.size() > 2 && (words[1] == "->" || words[1] == "<-")) {
        frames << words.mid(1).join(' ');
      }
    }
    return frames;
  };
  plug(sim::defaultConfig(1));
  const CliRun v = cli({"--port", "/dev/ttyTEST", "identify", "-v"});
  ASSERT_EQ(v.code, 0) << show(v);
  const QStringList frames = frameLines(v.err);
  ASSERT_FALSE(frames.isEmpty()) << show(v);
  EXPECT_EQ(frames.first(), "-> 67 05 0D 0A get device type") << show(v);
  // As many answers as requests: nothing was repeated and nothing stayed unanswered. The blank
  // after the arrow is part of the filter.
  EXPECT_EQ(frames.filter("-> ").size(), frames.filter("<- ").size()) << show(v);
  EXPECT_FALSE(v.err.contains("opened")) << show(v);

  // A new cable with the same configuration for each run. The far end starts from the same state
  // every time, so the frames of -v, of --log - and of -vv can be compared as whole lists.
  plug(sim::defaultConfig(1));
  const CliRun log = cli({"--port", "/dev/ttyTEST", "--log", "-", "identify"});
  ASSERT_EQ(log.code, 0) << show(log);
  EXPECT_EQ(frameLines(log.err), frames);
  EXPECT_EQ(log.out, v.out);

  plug(sim::defaultConfig(1));
  const CliRun vv = cli({"-vv", "--port", "/dev/ttyTEST", "--baud", "19200", "identify"});
  ASSERT_EQ(vv.code, 0) << show(vv);
  EXPECT_EQ(frameLines(vv.err), frames);
  EXPECT_TRUE(vv.err.contains("-- /dev/ttyTEST opened at 19200 bit/s, time-out 1000 ms\n"))
      << show(vv);

  // An unprogrammed multiturn encoder: the write aligns it, with notes and a progress line.
  const QString mt = file("mt.json", R"({"device": "multiturn24", "output_code": "binary",
                                          "full_scale": 16777216, "turns": 4096})");
  sim::EncoderConfig unprogrammed = sim::defaultConfig(2);
  unprogrammed.programmed = false;
  plug(unprogrammed);
  const CliRun talkative = cli({"--port", "a", "write", mt});
  ASSERT_EQ(talkative.code, 0) << show(talkative);
  EXPECT_TRUE(talkative.err.contains("backup of the encoder's configuration")) << show(talkative);
  // The first write changed the encoder on its own cable, not this configuration, which plug()
  // takes by value. The second run therefore meets an encoder that is unprogrammed again and has
  // to align it too.
  plug(unprogrammed);
  const CliRun quiet = cli({"--port", "a", "write", mt, "-q"});
  ASSERT_EQ(quiet.code, 0) << show(quiet);
  // -q takes away notes on standard error and nothing from standard output, so the two results
  // must be equal.
  EXPECT_EQ(quiet.out, talkative.out);
  // What asks the user to act stays: the shaft must be turned.
  EXPECT_EQ(quiet.err, "ssi-cli: aligning: turn the encoder's shaft (waiting at most 60 s)\n");

  // This line is refused with exit code 2 although the same option is taken by identify above. No
  // cable is left for it, so a run that went on to open a port would be reported by the factory.
  EXPECT_EQ(cli({"-v", "program", mt, "--port", "a"}).code, 2);
}

TEST_F(InProcess, PortsListsEachPortWithItsUsbIdentityAndMarksTheCable) {
  PortDescription cable;
  cable.path = "/dev/ttyUSB0";
  // The identity is printed as four hexadecimal digits on each side of the colon, with leading
  // zeros kept: 0x0403 and 0x6001 become 0403:6001.
  cable.vendor = 0x0403;
  cable.product = 0x6001;
  cable.serialNumber = "FTBRIONBA";
  cable.description = "FT232R USB UART";
  cable.manufacturer = "FTDI";
  cable.byPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
  cable.cable = true;
  PortDescription plain;
  plain.path = "/dev/ttyS0";
  directory_.described = QList<PortDescription>{cable, plain};

  const CliRun text = cli({"ports"});
  ASSERT_EQ(text.code, 0) << show(text);
  EXPECT_EQ(text.out, "/dev/ttyUSB0  (the programming cable)\n"
                      "  usb: 0403:6001, serial FTBRIONBA\n"
                      "  description: FTDI, FT232R USB UART\n"
                      "  by-path: /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0\n"
                      "/dev/ttyS0\n"
                      "  no USB device\n");
  EXPECT_TRUE(text.err.isEmpty()) << show(text);

  // --json is accepted both as the command's own option and as the global one before it, and the
  // output has to be the same.
  for (const QStringList &args : {QStringList{"ports", "--json"}, QStringList{"--json", "ports"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    const CliRun json = cli(args);
    ASSERT_EQ(json.code, 0) << show(json);
    const QJsonObject o = QJsonDocument::fromJson(json.out.toUtf8()).object();
    EXPECT_EQ(o["schema"].toInt(), 1);
    const QJsonArray ports = o["ports"].toArray();
    ASSERT_EQ(ports.size(), 2) << show(json);
    EXPECT_EQ(ports[0].toObject(),
              (QJsonObject{{"path", "/dev/ttyUSB0"},
                           {"usb", "0403:6001"},
                           {"serial_number", "FTBRIONBA"},
                           {"description", "FT232R USB UART"},
                           {"manufacturer", "FTDI"},
                           {"by_path", cable.byPath},
                           {"cable", true}}));
    // A port without a USB device has the same keys as one with it. What is not known is null, not
    // left out and not an empty string, so a reader can count on every key being there.
    EXPECT_EQ(ports[1].toObject(), (QJsonObject{{"path", "/dev/ttyS0"},
                                                {"usb", QJsonValue::Null},
                                                {"serial_number", QJsonValue::Null},
                                                {"description", QJsonValue::Null},
                                                {"manufacturer", QJsonValue::Null},
                                                {"by_path", QJsonValue::Null},
                                                {"cable", false}}));
  }

  // An empty list is an answer: there are no ports. That is a success with a note on standard
  // error, unlike the failed listing further down, which ends with exit code 3.
  directory_.described = QList<PortDescription>{};
  const CliRun none = cli({"ports"});
  EXPECT_EQ(none.code, 0) << show(none);
  EXPECT_EQ(none.err, "ssi-cli: no serial ports found\n");

  // A directory that knows only the names still lists them, the cable among them.
  directory_.described.reset();
  directory_.names = {"ttyUSB1", "ttyS0"};
  directory_.cables = QStringList{"ttyUSB1"};
  EXPECT_EQ(cli({"ports"}).out, "ttyS0\n  no USB device\nttyUSB1  (the programming cable)\n"
                                "  no USB device\n");

  directory_.failListing = true;
  const CliRun failed = cli({"ports"});
  EXPECT_EQ(failed.code, 3) << show(failed);
  EXPECT_TRUE(failed.err.contains("cannot list the serial ports")) << show(failed);
  EXPECT_EQ(portsMade_, 0u);
}

// The man page is made from the command table: a section per command with its options and its
// examples as examples, in roff that no line of the help can break.
TEST(ManualPage, ASectionPerCommandWithItsOptionsAndExamples) {
  const QString page = cli::manualPage();
  // In roff a plain hyphen may be set as a typographic one, which could not be copied into a
  // shell. The page writes \- instead, so the expected option names and examples are turned the
  // same way before they are looked for.
  const auto roffed = [](QString text) { return text.replace('-', QLatin1String("\\-")); };
  for (const cli::CommandEntry &c : cli::commandTable()) {
    SCOPED_TRACE(c.name);
    const qsizetype at = page.indexOf(QStringLiteral("\n.SS %1\n").arg(QLatin1String(c.name)));
    ASSERT_GE(at, 0);
    // The section ends at the next line that begins with .S, be it another command or a new main
    // section. The search starts one character further on, because at itself points to the
    // command's own heading and the section would come out empty.
    const qsizetype next = page.indexOf(QLatin1String("\n.S"), at + 1);
    const QString section = page.mid(at, next - at);
    for (const cli::OptionRow &o : c.options) {
      EXPECT_TRUE(section.contains(".TP\n.B " + roffed(QLatin1String(o.name)))) << o.name;
    }
    for (const QString &e : QString::fromLatin1(c.examples).split('\n', Qt::SkipEmptyParts)) {
      EXPECT_TRUE(section.contains(roffed(e).replace(QLatin1String("\\\\"), "\\e")))
          << e.toStdString();
    }
    // A command may have no examples, which the table says with an empty string and not with a
    // null pointer. In that case no example block is asked for.
    if (*c.examples != '\0') {
      EXPECT_TRUE(section.contains("\n.EX\n")) << section.toStdString();
    }
  }
  for (const QString &line : page.split('\n')) {
    // A line of text never starts like a request, and every backslash is an escape.
    if (!line.isEmpty() && (line[0] == '.' || line[0] == '\'')) {
      EXPECT_TRUE(QRegularExpression("^\\.[A-Z]{1,2}( |$)|^\\.(nh|ad l|br)$").match(line).hasMatch())
          << line.toStdString();
    }
  }
  // Searches for a backslash followed by a character outside the set of escapes the page uses. One
  // that slipped through from a help text would change or eat the character after it.
  EXPECT_FALSE(page.contains(QRegularExpression(R"(\\[^-e&fI RB(*"])"))) << "a stray backslash";
  for (const char *section : {".SH OPTIONS", ".SH COMMANDS", ".SH EXIT STATUS", ".SH EXAMPLES"}) {
    EXPECT_TRUE(page.contains(QLatin1String(section))) << section;
  }
}

TEST(NearestWord, OneOrTwoEditsAwayOrTheOnlyWordItBegins) {
  // The list is chosen so that both rules are needed. "rec" is four letters short of "records" and
  // "--no-a" four short of "--no-align", too far for two edits, so these are found only because no
  // other word begins that way.
  const QStringList words{"read", "records", "restore", "write", "--no-verify", "--no-align"};
  const struct {
    const char *typed;
    std::optional<QString> meant;
  } cases[] = {
      {"raed", "read"},           // two letters swapped
      {"writ", "write"},          // one left out
      {"wrrite", "write"},        // one added
      {"--no-verfy", "--no-verify"},
      {"rec", "records"},         // the only word it begins
      {"re", std::nullopt},       // begins three
      {"rstore", "restore"},
      {"xyz", std::nullopt},      // nothing near
      {"--no-a", "--no-align"},
      {"r", std::nullopt},        // too short to guess from
  };
  // No guess is also a result: cases with an empty optional check that the function stays silent
  // when several words fit or none is near, since a wrong suggestion is worse than none.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(cli::nearestWord(QString::fromLatin1(c.typed), words), c.meant);
  }
}

TEST_F(InProcess, EachFailureEndsWithItsExitCode) {
  // Each run below has an encoder with a fault of its own, plugged just before the run, so a cable
  // belongs to the run that follows it.
  sim::EncoderConfig silent = sim::defaultConfig(1);
  silent.silent = true;
  plug(silent);
  const CliRun timeOut = cli({"--port", "s", "--timeout", "200", "identify"});
  EXPECT_EQ(timeOut.code, 4) << show(timeOut);
  EXPECT_EQ(timeOut.err, "ssi-cli: reading the device type: no answer within the time-out (check "
                         "that the encoder has power, that its cable is plugged in, and that "
                         "--baud gives the speed it talks at)\n");
  // The clock starts the test near zero. The run has to last at least the 200 ms it was given but
  // must end before 1000 ms, the time-out used when none is named, which proves that the option
  // reached the exchange.
  EXPECT_GE(clock_.now(), 200);
  EXPECT_LT(clock_.now(), 1000) << "--timeout sets the time-out";

  // The encoder answers requests for the full scale with status 5, whether it is to be written or
  // read. The write sends the output code before it, so the failure comes when half of the
  // configuration is already in the encoder.
  sim::EncoderConfig refusing = sim::defaultConfig(1);
  refusing.faultId = 3;
  refusing.faultStatus = 5;
  plug(refusing);
  const QString singleturn =
      file("st.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  // The encoder will not tell its full scale either, so there is no backup to keep.
  const CliRun refused = cli({"--port", "a", "write", "--no-backup", singleturn});
  EXPECT_EQ(refused.code, 1) << show(refused);
  EXPECT_TRUE(refused.err.contains("writing the full scale: device error 5")) << show(refused);
  // The output code went out and was acknowledged: the last lines say what the encoder may hold.
  EXPECT_TRUE(refused.err.endsWith(
      "ssi-cli: the write ended before its verify; acknowledged: output_code binary\n"
      "ssi-cli: the encoder may now hold: output_code binary, full_scale as before\n"
      "ssi-cli: no backup was kept to restore\n"))
      << show(refused);

  // This encoder takes the write without complaint but does not keep the value. No request fails,
  // so the difference shows only when the verify reads back, and it is reported as a result on
  // standard output with exit code 1.
  sim::EncoderConfig forgetful = sim::defaultConfig(1);
  forgetful.noStore = true;
  plug(forgetful);
  const CliRun differs = cli({"--port", "b", "write", singleturn});
  EXPECT_EQ(differs.code, 1) << show(differs);
  EXPECT_TRUE(differs.out.contains("full_scale: wrote 1024, read back")) << show(differs);

  // A file for another device type: refused as bad input once the encoder has said its type.
  plug(sim::defaultConfig(2));
  const CliRun wrongType = cli({"--port", "c", "write", singleturn});
  EXPECT_EQ(wrongType.code, 2) << show(wrongType);
}

// Each output form prints only itself: a line of text a reading, or a JSON object a reading with
// the time only when following.
TEST_F(InProcess, PositionPrintsTextOrJsonLines) {
  struct Case {
    QStringList args;
    bool json;
    bool follow;
  };
  const std::vector<Case> cases = {
      {{"--port", "a", "position"}, false, false},
      {{"--port", "a", "position", "--follow", "--period", "20", "--count", "3"}, false, true},
      {{"--json", "--port", "a", "position"}, true, false},
      {{"--json", "--port", "a", "position", "--follow", "--period", "20", "--count", "3"},
       true,
       true},
  };
  for (const Case &c : cases) {
    sim::EncoderConfig still = sim::defaultConfig(1);
    still.position = 1234;
    plug(still);
    const CliRun r = cli(c.args);
    ASSERT_EQ(r.code, 0) << show(r);
    const QStringList lines = r.out.trimmed().split('\n');
    // --count 3 gives three readings; without --follow there is one. The ASSERT stops the case
    // here if the output holds anything besides them.
    ASSERT_EQ(lines.size(), c.follow ? 3 : 1) << show(r);
    for (const QString &line : lines) {
      if (c.json) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        EXPECT_EQ(o.value("position").toInteger(), 1234) << line.toStdString();
        EXPECT_EQ(o.contains("ms"), c.follow) << line.toStdString();
        EXPECT_EQ(o.value("schema"), 1) << line.toStdString();
        // Three keys when following, schema, ms and position, and two for a single reading.
        // Counting them catches a key that was added without being asked for.
        EXPECT_EQ(o.size(), c.follow ? 3 : 2) << line.toStdString();
      } else {
        // In text form a followed reading is two fields with the position last; a single reading
        // is the bare number, so a script can use it as it is.
        const QStringList f = line.split(' ');
        ASSERT_EQ(f.size(), c.follow ? 2 : 1) << line.toStdString();
        EXPECT_EQ(f.last(), "1234");
      }
    }
  }
}

// A request every period, on a grid from the first; an answer later than a period sends the next
// request at once, and the grid starts again from it.
TEST_F(InProcess, FollowingAsksEveryPeriodOrAtOnceAfterALateAnswer) {
  struct Case {
    int latencyMs;
    std::vector<std::int64_t> asked; // ms from the first position request
  };
  // With a latency of 30 ms the answer is there before the next grid point, and the requests stay
  // on 0, 100, 200. With 150 ms the answer to the request at 0 comes after the point at 100, so
  // the next request leaves at 150, and that one's answer at 300.
  const std::vector<Case> cases = {{30, {0, 100, 200, 300, 400}}, {150, {0, 150, 300, 450, 600}}};
  for (const Case &c : cases) {
    sim::EncoderConfig slow = sim::defaultConfig(1);
    slow.latencyMs = c.latencyMs;
    Cable &cable = plug(slow);
    std::vector<std::int64_t> asked;
    // Puts a recorder in front of the simulated encoder. The old far end is copied into the lambda
    // before the new one is assigned; calling cable.port.farEnd from inside would call the
    // recorder itself without end. The vector is taken by reference, so it has to live until the
    // run is over.
    cable.port.farEnd = [&, encoder = cable.port.farEnd](const Bytes &frame) {
      // The length is looked at first because the two bytes behind it are read next. Requests that
      // are not for the position, such as those made before the following starts, are passed on
      // without a time.
      if (frame.size() > 1 && frame[0] == 'g' && frame[1] == ParamPosition) {
        asked.push_back(clock_.now());
      }
      encoder(frame);
    };
    const CliRun r =
        cli({"--port", "a", "position", "--follow", "--period", "100", "--count", "5"});
    ASSERT_EQ(r.code, 0) << show(r);
    ASSERT_FALSE(asked.empty());
    std::vector<std::int64_t> fromFirst;
    // Times are compared from the first position request, since the clock has already moved on
    // through the earlier round and through the requests that come before the first reading.
    for (const std::int64_t at : asked) {
      fromFirst.push_back(at - asked.front());
    }
    EXPECT_EQ(fromFirst, c.asked) << "latency " << c.latencyMs << " ms";
  }
}

TEST_F(InProcess, FollowingThePositionEndsWithTheLinkLostExit3) {
  sim::EncoderConfig turning = sim::defaultConfig(1);
  turning.rpm = 60;
  Cable &cable = plug(turning);
  // There is no --count, so the run would go on for ever. Pulling the cable after one second is
  // what ends it, and it has to end as a failure and not as a normal finish.
  clock_.schedule(1000, [&cable] { cable.port.pullCable(); });
  const CliRun r = cli({"--port", "a", "position", "--follow", "--period=100"});
  EXPECT_EQ(r.code, 3) << show(r);
  EXPECT_EQ(r.err, "ssi-cli: reading the position: the link to a was lost (cable pulled?)\n")
      << show(r);
  // One second holds ten periods of 100 ms. Nine lines are asked for, which leaves room for the
  // time before the first reading, and they show that readings already taken are printed although
  // the run failed.
  EXPECT_GE(r.out.count('\n'), 9) << show(r);
}

TEST_F(InProcess, ProgramMapsItsRunToTheExitCode) {
  const QString multiturn = file(
      "mt.json",
      R"({"device": "multiturn24", "output_code": "binary", "full_scale": 1048576, "turns": 256})");
  const QString records = dir_.filePath("records.sqlite");
  plug(sim::defaultConfig(2));
  plug(sim::defaultConfig(2));
  // One port is named before the command and one after it, and both become stations, the earlier
  // one first. --count is the number of encoders for the whole run, not for each station: 2 here
  // means one on each cable.
  const CliRun ok = cli({"--port", "/dev/A", "program", multiturn, "--port=/dev/B", "--count", "2",
                         "--record", records});
  EXPECT_EQ(ok.code, 0) << show(ok);
  EXPECT_TRUE(ok.out.contains("summary: 2 encoders: 2 programmed")) << show(ok);
  EXPECT_EQ(cables_[1].port.portName(), "/dev/B");

  // A singleturn encoder cannot take a multiturn file: not every encoder was programmed.
  plug(sim::defaultConfig(1));
  const CliRun refused =
      cli({"program", multiturn, "--port", "/dev/C", "--count", "1", "--record", records});
  EXPECT_EQ(refused.code, 1) << show(refused);
  // Its line, its record and the summary call it by one word.
  EXPECT_TRUE(refused.out.contains("station A, encoder 1: wrong type: ")) << show(refused);
  // An encoder of the wrong type has a column of its own and is not added to the refused ones. The
  // JSON summary below has to count it the same way: 0 refused, 1 wrong type, for the run and for
  // its station.
  EXPECT_TRUE(refused.out.contains("summary: 1 encoder: 0 programmed, 0 refused, 1 wrong type, "
                                   "0 failed\n  station A (/dev/C): 0 programmed, 0 refused, "
                                   "1 wrong type, 0 failed\n"))
      << show(refused);
  const CliRun listed = cli({"records", "--record", records, "--json"});
  EXPECT_TRUE(listed.out.contains(R"("result":"wrong type")")) << show(listed);

  plug(sim::defaultConfig(1));
  const CliRun json = cli(
      {"program", multiturn, "--port", "/dev/D", "--count", "1", "--record", records, "--json"});
  // The events come one to a line and the summary is the last of them, so taking the last line
  // that is not empty is enough to find it.
  const QStringList lines = json.out.split('\n', Qt::SkipEmptyParts);
  ASSERT_FALSE(lines.isEmpty()) << show(json);
  const QJsonObject summary = QJsonDocument::fromJson(lines.last().toUtf8()).object();
  EXPECT_EQ(summary["event"], "summary") << show(json);
  EXPECT_EQ(summary["refused"], 0) << show(json);
  EXPECT_EQ(summary["wrong_type"], 1) << show(json);
  EXPECT_EQ(summary["stations"].toArray().first().toObject()["wrong_type"], 1) << show(json);
}

// Each station's scanner is a port of its own: its lines go to its station alone, whichever
// station asks first, and a scanner that will not open leaves only its own station idle.
TEST_F(InProcess, EachStationTakesTheSerialNumbersOfItsOwnScanner) {
  const QString singleturn =
      file("st.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  const QString records = dir_.filePath("records.sqlite");
  // Builds the command line for two stations and two encoders with the scanners in the order
  // given. The calls below pass B's before A's in one run and A's before B's in the other.
  const auto line = [&](const QStringList &scanners) {
    QStringList args = {"program", singleturn, "--port", "/dev/A",   "--port",
                        "/dev/B",  "--count",  "2",      "--record", records};
    for (const QString &s : scanners) {
      args << "--scanner" << s;
    }
    return args;
  };
  plug(sim::defaultConfig(1));
  plug(sim::defaultConfig(1));
  // The scanners' ports come after the stations', in the order of the station names.
  Cable &scannerA = plug(sim::EncoderConfig{});
  Cable &scannerB = plug(sim::EncoderConfig{});
  // What a scanner sends, once the run has opened it.
  const auto scan = [this](FakeSerialPort &port, const QByteArray &bytes) {
    // Scheduled before the run but due 100 ms into it, when the ports are open. The bytes are
    // copied into the callback, because it runs long after this call has returned; the port is
    // only referred to and lives in cables_.
    clock_.schedule(clock_.now() + 100,
                    [&port, bytes] { port.inject(Bytes(bytes.begin(), bytes.end())); });
  };
  // A scans two codes at once; a queue shared by both stations would give B the second.
  scan(scannerA.port, "SN-A1\rSN-A2\r\n");
  // Three lines for B: one with a control character, one of 300 characters where 100 are allowed,
  // and a good one. The first two are refused with a message each and the station goes on to the
  // third. The lines end with a carriage return, a line feed or both, and each of these has to end
  // a line.
  scan(scannerB.port, "\x01x\r" + QByteArray(300, '7') + "\nSN-B1\r\n");
  const CliRun r = cli(line({"B=/dev/SB", "A=/dev/SA"}));
  EXPECT_EQ(r.code, 0) << show(r);
  EXPECT_EQ(scannerA.port.portName(), "/dev/SA");
  EXPECT_EQ(scannerB.port.portName(), "/dev/SB");
  EXPECT_TRUE(scannerA.port.writes.empty() && scannerB.port.writes.empty());
  // The number of the encoder is left open with \d, since either station may be the first to
  // start. What has to hold is which serial number goes with which station.
  EXPECT_TRUE(r.out.contains(QRegularExpression(R"(station A, encoder \d \(serial SN-A1\))")))
      << show(r);
  EXPECT_TRUE(r.out.contains(QRegularExpression(R"(station B, encoder \d \(serial SN-B1\))")))
      << show(r);
  // A's second code waits for an encoder that does not come: the run ends after two, one on each
  // station. Had the codes been shared, B would have used it.
  EXPECT_FALSE(r.out.contains("SN-A2")) << show(r);
  EXPECT_TRUE(r.err.contains(
      "station B: serial number refused: it holds control characters; scan it again"))
      << show(r);
  EXPECT_TRUE(r.err.contains(
      "station B: serial number refused: it is longer than 100 characters; scan it again"))
      << show(r);

  // B's scanner will not open: A still programs, B takes no encoder, and the run is no success.
  portsMade_ = 0;
  cables_.clear();
  plug(sim::defaultConfig(1));
  plug(sim::defaultConfig(1));
  // The same order as before: two stations' ports, then the scanner of A and the scanner of B. It
  // is the fourth cable that refuses to open.
  scan(plug(sim::EncoderConfig{}).port, "SN-A3\n");
  plug(sim::EncoderConfig{}).port.failOpen = true;
  QStringList args = line({"A=/dev/SA", "B=/dev/SB"});
  // indexOf compares whole arguments, so this finds the value of --count. With B idle only one
  // encoder can be programmed, and a count of 2 could not be met by one cable without a change of
  // encoder.
  args.replace(args.indexOf("2"), "1");
  const CliRun lost = cli(args);
  // The count was reached and still the exit code is 1: a station that was asked for and did no
  // work must not pass as a good run.
  EXPECT_EQ(lost.code, 1) << show(lost);
  EXPECT_TRUE(lost.out.contains("station A, encoder 1 (serial SN-A3): programmed")) << show(lost);
  EXPECT_TRUE(
      lost.err.contains("station B: scanner /dev/SB not opened (Unable to open port /dev/SB)"))
      << show(lost);
  EXPECT_TRUE(
      lost.err.contains("station B: its scanner is closed: there are no serial numbers to program"))
      << show(lost);
}

TEST_F(InProcess, ScannersNeedAStationAndADeviceOfTheirOwn) {
  const QString singleturn =
      file("st.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  const struct {
    QStringList tail;
    const char *says;
  } cases[] = {
      {{"--scanner", "A"}, "--scanner needs STATION=PORT, not A"},
      {{"--scanner", "=/dev/S"}, "--scanner needs STATION=PORT"},
      {{"--scanner", "A=/dev/S", "--scanner", "A=/dev/T"}, "station A is given two scanners"},
      {{"--scanner", "C=/dev/S"}, "--scanner: there is no station C (the stations are A, B)"},
      {{"--scanner", "B=/dev/A"}, "the port /dev/A is given twice"},
      {{"--scanner", "A=/dev/S", "--scanner", "B=/dev/S"}, "the port /dev/S is given twice"},
      {{"--scanner", "A=socket://:1"}, "Port socket://:1 is not of the form"},
      {{"--scanner", "A=/dev/S", "--serial-from", "SN-1"},
       "--serial-from and --scanner exclude each other"},
  };
  // The two ports carry no station names, so the stations are called A and B, which the messages
  // about an unknown station rely on. A scanner's port is checked against the stations' ports as
  // well as against the other scanners.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tail.join(' ').toStdString());
    const CliRun r =
        cli(QStringList{"program", singleturn, "--port", "/dev/A", "--port", "/dev/B"} + c.tail);
    EXPECT_EQ(r.code, 2) << show(r);
    EXPECT_TRUE(r.err.contains(c.says)) << show(r);
  }
  EXPECT_EQ(portsMade_, 0u);
  // With --rework a scanner stands for --ask-serial.
  const CliRun rework = cli({"program", singleturn, "--port", "/dev/A", "--rework"});
  EXPECT_TRUE(rework.err.contains("--rework needs --ask-serial or --scanner")) << show(rework);
}

TEST_F(InProcess, TheSettingsFilesScannersAreTheStationsScannersUnlessTheCommandLineSaysOtherwise) {
  file("line.json", R"({"stations": [{"name": "left", "port": "/dev/L", "scanner": "/dev/S1"},
                                     {"port": "/dev/R", "scanner": "/dev/S2"},
                                     {"port": "/dev/M"}]})");
  const QString config = dir_.filePath("line.json");
  // Runs just the parser and gives the scanners it settled on. The environment is an empty one, so
  // variables set on the machine cannot change the result.
  const auto scanners = [&](const QStringList &tail) {
    const cli::ParsedLine p = cli::parseCommandLine(
        QStringList{"--config", config, "program", "enc.json"} + tail, QProcessEnvironment());
    EXPECT_EQ(p.error, "");
    return p.options.arguments.values("--scanner");
  };
  // The second station has no name and takes the letter of its place, B. The third would be C but
  // has no scanner, so it adds no entry.
  EXPECT_EQ(scanners({}), (QStringList{"left=/dev/S1", "B=/dev/S2"}));
  // One --scanner on the command line replaces the file's whole list: B's scanner is gone too, not
  // merged in. --serial-from does the same with nothing in its place, since the two ways of
  // getting serial numbers exclude each other.
  EXPECT_EQ(scanners({"--scanner", "left=/dev/S9"}), QStringList{"left=/dev/S9"});
  EXPECT_EQ(scanners({"--serial-from", "SN-1"}), QStringList{});
}

TEST_F(InProcess, ProgramSaysItsWaitsAndGivesUpAnAlignmentAfterTheAlignTimeout) {
  const QString multiturn = file(
      "mt.json",
      R"({"device": "multiturn24", "output_code": "binary", "full_scale": 1048576, "turns": 256})");
  sim::EncoderConfig neverAligned = sim::defaultConfig(2, false);
  // The alignment would take 1000 seconds of virtual time, far more than the 5 seconds allowed, so
  // it is the time-out that must end it.
  neverAligned.alignMs = 1'000'000;
  plug(neverAligned);
  const std::int64_t start = clock_.now();
  const CliRun r = cli({"program", multiturn, "--port", "/dev/A", "--count", "1", "--align-timeout",
                        "5", "--record", dir_.filePath("records.sqlite")});
  EXPECT_EQ(r.code, 1) << show(r);
  EXPECT_TRUE(
      r.out.startsWith("station A, encoder 1: no answer: the alignment did not end within 5 s ("))
      << show(r);
  // The 5 seconds of waiting are in this, with 2 more for the requests around them. A run that
  // fell back on a longer limit would be caught here.
  EXPECT_LT(clock_.now() - start, 7000);
  // The request to turn the shaft is given once and not repeated while the program waits.
  EXPECT_EQ(r.err.count("ssi-cli: station A: turn the shaft to align\n"), 1) << show(r);

  const CliRun bad = cli({"program", multiturn, "--port", "/dev/A", "--align-timeout", "0"});
  EXPECT_EQ(bad.code, 2) << show(bad);
  EXPECT_TRUE(bad.err.contains("--align-timeout needs a whole number of seconds")) << show(bad);
}

TEST_F(InProcess, ProgramWithJsonGivesAnEventALine) {
  const QString singleturn =
      file("st.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  // The global --json means what program's own does.
  for (const bool global : {false, true}) {
    SCOPED_TRACE(global ? "--json program" : "program --json");
    plug(sim::defaultConfig(1));
    const QStringList tail{"--port",   "/dev/A",
                           "--count",  "1",
                           "--record", dir_.filePath(global ? "global.sqlite" : "records.sqlite")};
    const CliRun r = global ? cli(QStringList{"--json", "program", singleturn} + tail)
                            : cli(QStringList{"program", singleturn, "--json"} + tail);
    ASSERT_EQ(r.code, 0) << show(r);
    QStringList kinds;
    QSet<QString> runs;
    for (const QString &line : r.out.split('\n', Qt::SkipEmptyParts)) {
      const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
      EXPECT_EQ(o.value("schema"), 1) << line.toStdString();
      kinds << o.value("event").toString();
      runs << o.value("run").toString();
      EXPECT_TRUE(QDateTime::fromString(o.value("time").toString(), Qt::ISODateWithMs).isValid())
          << line.toStdString();
      // The summary speaks for the whole run, so it is not asked for a station or an attempt. The
      // other events must name both.
      if (o.value("event") != "summary") {
        EXPECT_EQ(o.value("station").toString(), "A") << line.toStdString();
        EXPECT_EQ(o.value("attempt").toInt(), 1) << line.toStdString();
      }
      if (o.value("event") == "recorded") {
        EXPECT_EQ(o.value("result").toString(), "verified");
        EXPECT_EQ(o.value("kept").toString(), "database");
      }
      if (o.value("event") == "summary") {
        EXPECT_EQ(o.value("encoders").toInt(), 1);
        EXPECT_EQ(o.value("programmed").toInt(), 1);
        // The default of -1 makes a missing key fail. With the usual default of 0 a summary
        // without "waiting" would look like one with nothing waiting.
        EXPECT_EQ(o.value("waiting").toInt(-1), 0);
      }
    }
    // The order is part of what is checked: an encoder is recorded after its verify, and the
    // summary closes the run.
    EXPECT_EQ(kinds, (QStringList{"found", "written", "verified", "recorded", "summary"}));
    ASSERT_EQ(runs.size(), 1); // every event names the run, by a UUID of its own
    EXPECT_FALSE(QUuid::fromString(*runs.begin()).isNull()) << runs.begin()->toStdString();
  }
}

TEST_F(InProcess, JsonKeepsOneTypeForEachValue) {
  plug(sim::defaultConfig(1));
  const CliRun id = cli({"--json", "--port", "a", "identify"});
  ASSERT_EQ(id.code, 0) << show(id);
  const QJsonObject o = QJsonDocument::fromJson(id.out.toUtf8()).object();
  EXPECT_EQ(o, (QJsonObject{{"schema", 1},
                            {"device", "singleturn"},
                            {"device_type", DeviceSingleturn},
                            {"programmed", true},
                            {"programmed_flag", 1}}))
      << id.out.toStdString();

  // A device type with no name keeps "device" a string or null, never a number.
  sim::EncoderConfig odd = sim::defaultConfig(1);
  odd.deviceType = 7;
  odd.programmed = false;
  plug(odd);
  const CliRun unknown = cli({"--json", "--port", "b", "identify"});
  ASSERT_EQ(unknown.code, 0) << show(unknown);
  const QJsonObject u = QJsonDocument::fromJson(unknown.out.toUtf8()).object();
  EXPECT_TRUE(u.value("device").isNull()) << unknown.out.toStdString();
  EXPECT_EQ(u.value("device_type"), 7);
  EXPECT_EQ(u.value("programmed"), false);
  EXPECT_EQ(u.value("programmed_flag"), 0);

  sim::EncoderConfig config = sim::defaultConfig(1);
  config.outputCode = 2;
  config.fullScale = 1024;
  plug(config);
  const QString other =
      file("other.json", R"({"device": "singleturn", "output_code": "gray", "full_scale": 2048})");
  const CliRun diff = cli({"--json", "--port", "c", "diff", other});
  EXPECT_EQ(diff.code, 1) << show(diff);
  // Codes are given by their names and counts as numbers, for the encoder and for the file alike,
  // so the two sides of a difference can be compared without converting.
  EXPECT_EQ(QJsonDocument::fromJson(diff.out.toUtf8()).object(),
            (QJsonObject{
                {"schema", 1},
                {"equal", false},
                {"differences",
                 QJsonObject{{"output_code", QJsonObject{{"encoder", "binary"}, {"file", "gray"}}},
                             {"full_scale", QJsonObject{{"encoder", 1024}, {"file", 2048}}}}}}))
      << diff.out.toStdString();
}

TEST_F(InProcess, WithJsonAFailureIsOneObjectOnStandardOutput) {
  const QString singleturn =
      file("st.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  sim::EncoderConfig deaf = sim::defaultConfig(1);
  deaf.dropShare = 1.0;
  const struct {
    QStringList args;
    bool portFails;
    int code;
    const char *says;
  } cases[] = {
      {{"--json", "frobnicate"}, false, 2, "unknown command frobnicate"},
      {{"--json", "--port", "a", "write", dir_.filePath("missing.json")}, false, 2, "missing"},
      {{"--json", "--port", "a", "--timeout", "50", "read"}, false, 4, "no answer"},
      {{"--json", "program", singleturn, "--port", "/dev/A"}, true, 3, "/dev/A"},
      {{"program", singleturn, "--port", "/dev/A", "--json"}, true, 3, "/dev/A"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    // A case that opens a port takes the next cable.
    if (cables_.size() == portsMade_) {
      plug(deaf);
    }
    cables_[portsMade_].port.failOpen = c.portFails;
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.code, c.code) << show(r);
    // One line and nothing else, so a reader gets one whole object even when the command fails.
    // The exit code is in the object as well and must equal the one of the process.
    ASSERT_EQ(r.out.count('\n'), 1) << show(r);
    const QJsonObject o = QJsonDocument::fromJson(r.out.toUtf8()).object();
    // QJsonObject gives its keys sorted, so this compares the set of keys and not the order in
    // which they were written.
    EXPECT_EQ(o.keys(), (QStringList{"error", "schema"})) << show(r);
    EXPECT_EQ(o.value("schema"), 1);
    const QJsonObject error = o.value("error").toObject();
    EXPECT_EQ(error.value("exit"), c.code) << show(r);
    EXPECT_TRUE(error.value("message").toString().contains(c.says)) << show(r);
    EXPECT_TRUE(r.err.contains(c.says)) << "people still read it on standard error";
  }

  // Without --json standard output stays empty.
  if (cables_.size() == portsMade_) {
    plug(deaf);
  }
  cables_[portsMade_].port.failOpen = false;
  const CliRun text = cli({"--port", "a", "--timeout", "50", "read"});
  EXPECT_EQ(text.code, 4);
  EXPECT_EQ(text.out, "");
}

// A line separator in a name given on the command line stays inside its JSON line, in the
// events and in the records.
TEST_F(InProcess, JsonLinesKeepLineSeparatorsEscaped) {
  const QString singleturn =
      file("st.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  const QString records = dir_.filePath("records.sqlite");
  // U+2028 and U+2029 are allowed unescaped in a JSON string, but many programs that split text
  // into lines also split at them, which would tear an object in two.
  const QString station = QStringLiteral("A\u2028B\u2029C");
  plug(sim::defaultConfig(1));
  const CliRun run = cli({"program", singleturn, "--port", "/dev/A", "--station", station,
                          "--count", "1", "--json", "--record", records});
  ASSERT_EQ(run.code, 0) << show(run);
  const CliRun rows = cli({"records", "--record", records, "--json"});
  ASSERT_EQ(rows.code, 0) << show(rows);
  for (const CliRun *r : {&run, &rows}) {
    EXPECT_FALSE(r->out.contains(QChar(0x2028)) || r->out.contains(QChar(0x2029))) << show(*r);
    int named = 0;
    for (const QString &line : r->out.split('\n', Qt::SkipEmptyParts)) {
      const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
      EXPECT_FALSE(o.isEmpty()) << line.toStdString();
      // The name is compared after parsing. Together with the check that the raw characters are
      // absent, this shows that they were escaped and not dropped.
      named += o.value("station").toString() == station ? 1 : 0;
    }
    EXPECT_GT(named, 0) << show(*r);
  }
}

TEST_F(InProcess, ProgramOpensEveryPortBeforeItCreatesTheRecords) {
  const QString singleturn =
      file("st.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  plug(sim::defaultConfig(1));
  // The first port opens and the second does not. The run then has to leave no trace: no database
  // file and not one byte sent to the encoder that could be reached.
  plug(sim::defaultConfig(1)).port.failOpen = true;
  const QString records = dir_.filePath("records.sqlite");
  const CliRun r =
      cli({"program", singleturn, "--port", "/dev/A", "--port", "/dev/B", "--record", records});
  EXPECT_EQ(r.code, 3) << show(r);
  EXPECT_FALSE(QFile::exists(records));
  EXPECT_TRUE(cables_[0].port.writes.empty());
}

TEST(ProgramReportTest, ALineSaysWhereItsResultIsKeptAndTheSummaryWhatWaits) {
  // The report is fed by hand with a record and events, without a run or an encoder, because a
  // database that goes away in the middle is easier to state than to bring about.
  Capture out;
  Capture err;
  cli::Output output(false, out.file(), err.file());
  cli::ProgramReport report(output, false);
  production::Record r;
  r.station = "B";
  r.attempt = 4;
  r.serial = "SN-4";
  r.result = production::AttemptResult::Verified;
  r.seconds = 0.413;
  production::RunEvent e;
  e.kind = production::RunEvent::Kind::Recorded;
  e.station = "B";
  // The event only points to the record, so r has to stay alive until report.event() has returned.
  e.record = &r;
  e.kept = {production::Kept::Where::Journal, "the server is away"};
  report.event(e);
  e.kind = production::RunEvent::Kind::WaitingRemoval;
  report.event(e);
  production::RunSummary s;
  s.encoders = 1;
  s.all.programmed = 1;
  s.waiting = 1;
  report.summary(s);
  // The 0.413 seconds are shown with two decimals as 0.41. Refused and failed encoders are listed
  // even when there are none, while the wrong type appears in the summary only when one was met,
  // as the run with a singleturn encoder above shows.
  EXPECT_EQ(out.text(), "station B, encoder 4 (serial SN-4): programmed and verified in 0.41 s "
                        "(kept locally: the records database is not reachable)\n"
                        "summary: 1 encoder: 1 programmed, 0 refused, 0 failed\n"
                        "  1 result kept locally still waits for the records database\n");
  EXPECT_EQ(err.text(), "ssi-cli: station B: remove the encoder\n");
}

TEST_F(InProcess, AmbiguousParameterFilesAndLogsOverUsedFilesAreRefusedBeforeAPortOpens) {
  plug(sim::defaultConfig(1));
  // Two values for one key: many parsers take one of them without a word, and the encoder would be
  // written with a value the user may not have meant. The file is refused instead, with the key
  // named.
  const QByteArray twice =
      R"({"device": "singleturn", "output_code": "binary", "output_code": "gray", "full_scale": 1024})";
  const QString twiceFile = file("twice.json", twice);
  const CliRun r = cli({"--port", "a", "write", twiceFile});
  EXPECT_EQ(r.code, 2) << show(r);
  EXPECT_TRUE(r.err.contains("Key \"output_code\" is given more than once")) << show(r);

  // The log may not overwrite what the command reads or keeps, however the path is spelt.
  const QByteArray kept = R"({"device": "singleturn", "output_code": "gray", "full_scale": 1024})";
  const QString param = file("enc.json", kept);
  const QString records = file("records.sqlite", "records");
  const QString state = dir_.filePath("state");
  ASSERT_TRUE(QDir().mkpath(state + "/ssi-programmer/backups"));
  const QByteArray stateBefore = qgetenv("XDG_STATE_HOME");
  qputenv("XDG_STATE_HOME", state.toUtf8());
  const QString backup = state + "/ssi-programmer/backups/old.json";
  // The same file as enc.json, reached through another folder. Comparing the paths as text would
  // not find that out; the folder state has to exist for the path to lead anywhere, which is why
  // it was made first.
  const QString viaDotDot = dir_.filePath("state/../enc.json");
  // Hard links: other names of the same files.
  const QString paramLink = dir_.filePath("enc.log");
  // A hard link has a path of its own that does not resolve to the other name. Only comparing the
  // files themselves, not their cleaned paths, shows that writing the log here would overwrite the
  // parameter file.
  ASSERT_EQ(::link(QFile::encodeName(param).constData(), QFile::encodeName(paramLink).constData()),
            0);
  const QString keptBackup = state + "/ssi-programmer/backups/kept.json";
  ASSERT_TRUE(QFile::copy(param, keptBackup));
  const QString backupLink = dir_.filePath("kept.log");
  ASSERT_EQ(
      ::link(QFile::encodeName(keptBackup).constData(), QFile::encodeName(backupLink).constData()),
      0);
  const struct {
    QStringList args;
    const char *says;
  } cases[] = {
      {{"--log", param, "--port", "a", "write", param}, "names a file the command uses"},
      {{"--log", viaDotDot, "--port", "a", "save", param}, "names a file the command uses"},
      {{"--log", records, "program", param, "--port", "a", "--record", records},
       "names a file the command uses"},
      {{"--log", backup, "--port", "a", "read"}, "where backups are kept"},
      {{"--log", paramLink, "--port", "a", "write", param}, "names a file the command uses"},
      {{"--log", backupLink, "--port", "a", "read"}, "where backups are kept"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const CliRun run = cli(c.args);
    EXPECT_EQ(run.code, 2) << show(run);
    EXPECT_TRUE(run.err.contains(c.says)) << show(run);
  }
  // A null array means the variable was not set, which is different from set and empty. Each case
  // is put back as it was found.
  if (stateBefore.isNull()) {
    qunsetenv("XDG_STATE_HOME");
  } else {
    qputenv("XDG_STATE_HOME", stateBefore);
  }
  // The exit code alone does not show that the files survived: opening a log for writing would
  // already have emptied them. So the contents are compared, and the backup name that did not
  // exist must still not exist.
  QFile paramFile(param);
  ASSERT_TRUE(paramFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(paramFile.readAll(), kept);
  QFile keptFile(keptBackup);
  ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(keptFile.readAll(), kept);
  EXPECT_FALSE(QFile::exists(backup));
  EXPECT_EQ(portsMade_, 0u);

  // A log of its own is still taken.
  const CliRun own = cli({"--log", dir_.filePath("frames.log"), "--port", "a", "read"});
  EXPECT_EQ(own.code, 0) << show(own);
}

TEST_F(InProcess, ReadingAConfigurationThatBreaksARuleWarnsAndStillSucceeds) {
  // What a write stopped after its output code and turns leaves behind.
  sim::EncoderConfig halfWritten = sim::defaultConfig(2);
  // The rule broken is full scale divided by turns: 16777216 / 256 is 65536 counts per turn, where
  // at most 4096 are allowed. With 4096 turns the same full scale would be within the rule.
  halfWritten.outputCode = 2;
  halfWritten.turns = 256;
  halfWritten.fullScale = 16777216;
  const QString saved = dir_.filePath("half.json");
  const QString warning = "ssi-cli: warning: the encoder holds a configuration that breaks a "
                          "rule: Full Scale Count / Number of Turns must be <= 4096 (Value out "
                          "of range); write a whole configuration to put it right\n";
  const struct {
    QStringList command;
    QString alsoSays;
  } cases[] = {
      {{"read"}, ""},
      {{"identify"}, ""},
      {{"--json", "read"}, ""},
      {{"save", saved}, "ssi-cli: " + saved + " is saved as read; write will refuse it\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command.join(' ').toStdString());
    plug(halfWritten);
    const CliRun r = cli(QStringList{"--port", "a"} + c.command);
    EXPECT_EQ(r.code, 0) << show(r);
    // The whole of standard error is compared, so the warning comes exactly once, also with
    // --json, and only save adds a line of its own.
    EXPECT_EQ(r.err, warning + c.alsoSays) << show(r);
    EXPECT_FALSE(r.out.isEmpty()) << show(r);
  }
  // The file holds what was read, and write refuses it before sending anything.
  const CliRun w = cli({"--port", "a", "write", saved});
  EXPECT_EQ(w.code, 2) << show(w);
  EXPECT_TRUE(w.err.contains("Full Scale Count / Number of Turns must be <= 4096")) << show(w);

  // An encoder within its rules gets no warning.
  for (const char *command : {"read", "identify"}) {
    plug(sim::defaultConfig(2));
    const CliRun fine = cli({"--port", "a", command});
    EXPECT_EQ(fine.code, 0) << show(fine);
    EXPECT_EQ(fine.err, "") << show(fine);
  }
}

TEST_F(InProcess, ASpeedChangeWithoutItsAnswerSaysHowToCheckTheNewSpeed) {
  sim::EncoderConfig deaf = sim::defaultConfig(1);
  deaf.dropShare = 1.0; // the encoder acts on the request; its answer is lost on the wire
  plug(deaf);
  const CliRun r = cli({"--port", "/dev/ttyUSB0", "--timeout", "200", "speed", "19200"});
  EXPECT_EQ(r.code, 4) << show(r);
  // The warning comes first and holds a command ready to be typed, with the port of this run and
  // the new speed. The error after it is the ordinary one for a time-out, whose advice about the
  // speed would mislead without the warning.
  EXPECT_EQ(r.err, "ssi-cli: warning: the encoder may already talk at 19200 bit/s; check with: "
                   "ssi-cli --port /dev/ttyUSB0 --baud 19200 identify\n"
                   "ssi-cli: changing the speed: no answer within the time-out (check that "
                   "the encoder has power, that its cable is plugged in, and that --baud gives "
                   "the speed it talks at)\n")
      << show(r);

  plug(sim::defaultConfig(1));
  const CliRun ok = cli({"--port", "/dev/ttyUSB0", "speed", "19200"});
  EXPECT_EQ(ok.code, 0) << show(ok);
  EXPECT_FALSE(ok.err.contains("may already talk")) << show(ok);
}

TEST_F(InProcess, WaitOpensTheCableOnceItAppears) {
  Cable &cable = plug(sim::defaultConfig(1));
  directory_.cable = {CableLookup::CableAbsent, {}};
  // The change is made by a timer on the same clock that the waiting command uses, so the cable
  // appears in the middle of its wait and not before it.
  clock_.schedule(3000, [this] { directory_.cable = {CableLookup::Found, "ttyUSB1"}; });
  const CliRun byIdentity = cli({"--wait", "identify"});
  ASSERT_EQ(byIdentity.code, 0) << show(byIdentity);
  EXPECT_GE(clock_.now(), 3000);
  EXPECT_TRUE(byIdentity.err.contains("waiting for the programming cable")) << show(byIdentity);
  EXPECT_EQ(cable.port.portName(), "ttyUSB1");

  // A named device that cannot be opened yet is tried again on the same port.
  Cable &named = plug(sim::defaultConfig(1));
  named.port.failOpen = true;
  const std::int64_t start = clock_.now();
  // The clock already stands past 3000 here, so the moment is counted from the start of this run.
  // 1500 ms lies well within the 10 seconds allowed.
  clock_.schedule(start + 1500, [&named] { named.port.failOpen = false; });
  const CliRun byName = cli({"--port", "/dev/ttyUSB7", "--wait=10", "identify"});
  ASSERT_EQ(byName.code, 0) << show(byName);
  EXPECT_TRUE(byName.err.contains("waiting for /dev/ttyUSB7 to appear")) << show(byName);
  // Attempts that failed are not counted as openings. One opening, and two ports made in the whole
  // test, show that the waiting kept trying one port and did not ask the factory for another each
  // time.
  EXPECT_EQ(named.port.openCount, 1);
  EXPECT_EQ(portsMade_, 2u);
}

TEST_F(InProcess, WaitGivesUpAfterItsSecondsWithExit3) {
  directory_.cable = {CableLookup::CableAbsent, {}};
  const CliRun r = cli({"--wait=2", "read"});
  EXPECT_EQ(r.code, 3) << show(r);
  EXPECT_TRUE(r.err.contains("no programming cable found")) << show(r);
  EXPECT_TRUE(r.err.contains("(waited 2 s)")) << show(r);
  // The test's clock begins at 0 and nothing ran before, so it can be read as the length of the
  // wait: the full 2 seconds, and less than one more.
  EXPECT_GE(clock_.now(), 2000);
  EXPECT_LT(clock_.now(), 3000);
  EXPECT_EQ(portsMade_, 0u);

  for (const char *bad : {"--wait=0", "--wait=x"}) {
    const CliRun refused = cli({bad, "read"});
    EXPECT_EQ(refused.code, 2) << show(refused);
    EXPECT_TRUE(refused.err.contains("give seconds")) << show(refused);
  }
}

TEST_F(InProcess, ASlowConverterIsWarnedOfOnStandardError) {
  FakeSysfs sysfs;
  // Latency timers of 16 ms and 1 ms. The first has to be warned of and the second passed over in
  // silence, for one command on one port and for a station of program.
  sysfs.converter("ttyUSB0", "16");
  sysfs.converter("ttyUSB1", "1");
  plug(sim::defaultConfig(1));
  plug(sim::defaultConfig(1));
  const CliRun slow = cli({"--port", "/dev/ttyUSB0", "identify"});
  EXPECT_EQ(slow.code, 0) << show(slow);
  EXPECT_TRUE(slow.err.startsWith("ssi-cli: the cable's latency timer is 16 ms")) << show(slow);
  EXPECT_EQ(slow.err.count('\n'), 1) << show(slow);
  const CliRun fast = cli({"--port", "/dev/ttyUSB1", "identify"});
  EXPECT_EQ(fast.code, 0) << show(fast);
  EXPECT_TRUE(fast.err.isEmpty()) << show(fast);

  // program: each station's port.
  plug(sim::defaultConfig(1));
  plug(sim::defaultConfig(1));
  const QString st =
      file("st.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  const CliRun program = cli({"program", st, "--port", "/dev/ttyUSB1", "--port", "/dev/ttyUSB0",
                              "--count", "2", "--record", dir_.filePath("records.sqlite")});
  EXPECT_EQ(program.code, 0) << show(program);
  // Two stations but one slow converter, so one warning, and the line after this checks that it
  // names the right one.
  EXPECT_EQ(program.err.count("the cable's latency timer is 16 ms"), 1) << show(program);
  EXPECT_TRUE(program.err.contains("ttyUSB0/latency_timer")) << show(program);
}

TEST_F(InProcess, CompletionWordsFollowTheCommandTable) {
  const CliRun r = cli({"--completion-words"});
  ASSERT_EQ(r.code, 0) << show(r);
  const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
  // An option that needs a value ends in an equals sign. --wait has none because it may stand
  // alone, although --wait=10 is accepted too.
  EXPECT_EQ(lines.first(),
            "global --port= --baud= --wait --timeout= --retries= --config= --log= --json");
  EXPECT_TRUE(lines.contains("write --no-verify --no-align --dry-run --no-backup")) << show(r);
  EXPECT_TRUE(lines.contains("speed")) << show(r);
  EXPECT_EQ(lines.last(), "speeds 1200 2400 4800 9600 19200 38400 57600 115200");
  // One line for every command in the table, with the global options before them and the speeds
  // behind them. A command without options, such as speed, still has its line.
  EXPECT_EQ(lines.size(), 2 + static_cast<qsizetype>(cli::commandTable().size()));
  EXPECT_EQ(portsMade_, 0u);
}

// SSI_PORT and SSI_BAUD stand in for --port and --baud, which win over them.
TEST(CommandLine, EnvironmentGivesThePortAndSpeedWhenTheLineDoesNot) {
  QProcessEnvironment env;
  env.insert("SSI_PORT", "rfc2217://bench:4001");
  env.insert("SSI_BAUD", "19200");
  const struct {
    QStringList args;
    const char *port;
    int bps;
  } cases[] = {
      {{"read"}, "rfc2217://bench:4001", 19200},
      {{"--port", "/dev/ttyUSB0", "read"}, "/dev/ttyUSB0", 19200},
      {{"--baud=115200", "read"}, "rfc2217://bench:4001", 115200},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    const cli::ParsedLine line = cli::parseCommandLine(c.args, env);
    ASSERT_TRUE(line.error.isEmpty()) << line.error.toStdString();
    EXPECT_EQ(line.options.port(), c.port);
    EXPECT_EQ(line.options.speed.bps, c.bps);
  }
  const cli::ParsedLine none = cli::parseCommandLine({"read"}, QProcessEnvironment());
  EXPECT_TRUE(none.options.port().isEmpty());
  EXPECT_EQ(none.options.speed.bps, 9600);

  // A bad value in the environment is an error only when it would be used. With --baud on the line
  // it is passed over, so an old setting does not block a command that names its own speed.
  env.insert("SSI_BAUD", "14400");
  EXPECT_TRUE(cli::parseCommandLine({"read"}, env).error.startsWith("SSI_BAUD=14400: the speeds"));
  EXPECT_TRUE(cli::parseCommandLine({"--baud", "9600", "read"}, env).error.isEmpty())
      << "--baud wins over a bad SSI_BAUD";
}

// The parser on its own: which options go where.
TEST(CommandLine, GlobalOptionsBeforeTheCommandItsOwnAfter) {
  const cli::ParsedLine program =
      cli::parseCommandLine({"--port", "/dev/A", "--timeout=50", "program", "f.json", "--port",
                             "/dev/B", "--station=X", "--json", "--port=/dev/C"});
  ASSERT_TRUE(program.error.isEmpty()) << program.error.toStdString();
  EXPECT_EQ(program.options.ports, QStringList{"/dev/A"});
  EXPECT_EQ(program.options.timeoutMs, 50);
  EXPECT_FALSE(program.options.json) << "the command's own --json is not the global one";
  // The place of an option decides where it goes. /dev/A stands before the command and is global;
  // /dev/B and /dev/C stand after it and are program's own, both kept and in order, in the form
  // with a blank as well as in the one with an equals sign.
  EXPECT_EQ(program.options.arguments.values("--port"), (QStringList{"/dev/B", "/dev/C"}));
  EXPECT_EQ(program.options.arguments.value("--station"), "X");
  EXPECT_TRUE(program.options.arguments.has("--json"));
  EXPECT_EQ(program.options.arguments.operands, QStringList{"f.json"});

  const cli::ParsedLine read =
      cli::parseCommandLine({"--port", "/dev/A", "--port", "/dev/B", "read"});
  EXPECT_EQ(read.options.port(), "/dev/B") << "the last --port counts";
  EXPECT_EQ(read.options.speed.bps, 9600);

  const cli::ParsedLine late = cli::parseCommandLine({"read", "--json"});
  EXPECT_EQ(late.error, "unknown option --json for read");
}

TEST_F(InProcess, DiffAndDryRunShowWhatAWriteWouldChangeAndSendNoSet) {
  sim::EncoderConfig config = sim::defaultConfig(1);
  config.outputCode = 2;
  config.fullScale = 1024;
  plug(config);
  plug(config);
  // The three cables are alike and are used up in order by the three runs below. Only the third is
  // kept by name, since its encoder is looked at after the dry run.
  Cable &dryCable = plug(config);
  const QString same =
      file("same.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  const QString other =
      file("other.json", R"({"device": "singleturn", "output_code": "gray", "full_scale": 2048})");

  const CliRun equal = cli({"--port", "a", "diff", same});
  // As with the usual diff tool, 0 means equal and 1 means different. write --dry-run ends with
  // the same codes and prints the same lines, so either can be used to ask whether a write is
  // needed.
  EXPECT_EQ(equal.code, 0) << show(equal);
  EXPECT_EQ(equal.out, QStringLiteral("the encoder holds %1\n").arg(same));

  const QString lines =
      "output_code: encoder binary, file gray\nfull_scale: encoder 1024, file 2048\n";
  const CliRun differs = cli({"--port", "b", "diff", other});
  EXPECT_EQ(differs.code, 1) << show(differs);
  EXPECT_EQ(differs.out, lines);

  const CliRun dry = cli({"--port", "c", "write", "--dry-run", other});
  EXPECT_EQ(dry.code, 1) << show(dry);
  EXPECT_EQ(dry.out, lines);
  EXPECT_TRUE(backups().isEmpty()) << "a dry run writes nothing, not even a backup";

  // Read from the encoder model itself and not from the output, so a set request that was sent but
  // not reported would be seen.
  EXPECT_EQ(dryCable.encoder.model.config().outputCode, 2);
  EXPECT_EQ(dryCable.encoder.model.config().fullScale, 1024u);
}

TEST_F(InProcess, EachWriteKeepsABackupThatRestorePutsBack) {
  // Nothing has been written yet and no cable is plugged: restore has to find out that there is no
  // backup before it asks for a port.
  const CliRun none = cli({"restore"});
  EXPECT_EQ(none.code, 2) << show(none);
  EXPECT_TRUE(none.err.contains("restore: no backup in " + dir_.filePath("state"))) << show(none);

  sim::EncoderConfig config = sim::defaultConfig(2);
  config.outputCode = 2;
  config.turns = 256;
  config.fullScale = 1048576;
  plug(config);
  plug(config);
  // Every run takes a new cable, so the encoder that the first write changed cannot be reached
  // again. The third cable therefore starts with the values that write leaves: Gray, 4096 turns
  // and 16777216 counts.
  sim::EncoderConfig written = config; // as the write left it
  written.outputCode = 1;
  written.turns = 4096;
  written.fullScale = 16777216;
  Cable &restored = plug(written);
  const QString gray = file(
      "gray.json",
      R"({"device": "multiturn24", "output_code": "gray", "full_scale": 16777216, "turns": 4096})");
  const CliRun w = cli({"--port", "a", "write", gray});
  ASSERT_EQ(w.code, 0) << show(w);
  ASSERT_EQ(backups().size(), 1);
  const QString first = dir_.filePath("state/ssi-programmer/backups/") + backups().first();
  EXPECT_TRUE(first.endsWith("-multiturn24.json")) << first.toStdString();
  EXPECT_EQ(w.err, "ssi-cli: backup of the encoder's configuration: " + first + "\n");
  QFile kept(first);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  const QByteArray keptJson = kept.readAll();
  EXPECT_TRUE(keptJson.contains(R"("output_code": "binary")")) << keptJson.toStdString();
  EXPECT_TRUE(keptJson.contains(R"("turns": 256)")) << keptJson.toStdString();

  // Another write to the same kind of encoder never overwrites the first backup.
  const CliRun again = cli({"--port", "b", "write", gray});
  ASSERT_EQ(again.code, 0) << show(again);
  EXPECT_EQ(backups().size(), 2);

  // Restoring the first backup by name puts back exactly what the encoder held before.
  const CliRun r = cli({"--port", "c", "restore", first});
  EXPECT_EQ(r.code, 0) << show(r);
  // All three values have to come back together. 1048576 counts with 256 turns are 4096 per turn,
  // within the rule, so the backup may be written as it is.
  EXPECT_EQ(r.out, "written and verified\n");
  EXPECT_EQ(restored.encoder.model.config().outputCode, 2);
  EXPECT_EQ(restored.encoder.model.config().turns, 256);
  EXPECT_EQ(restored.encoder.model.config().fullScale, 1048576u);
  EXPECT_EQ(backups().size(), 3) << "restore keeps a backup too";
}

// What the encoder held is never lost: with no backup kept nothing is written, unless asked.
TEST_F(InProcess, NothingIsWrittenWithoutABackupUnlessAsked) {
  const QString st =
      file("st.json", R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  const QByteArray savedBefore = R"({"device": "singleturn", "output_code": "gray"})";
  const QString saved = file("saved.json", savedBefore);
  const sim::EncoderConfig held = sim::defaultConfig(1); // Gray, 8192
  // Looks at the output code and the full scale, the two values that the parameter file would
  // change, in the model behind the cable.
  const auto untouched = [&held](const Cable &c) {
    return c.encoder.model.config().outputCode == held.outputCode &&
           c.encoder.model.config().fullScale == held.fullScale;
  };
  const QString refusal = "ssi-cli: no backup of the encoder's configuration can be kept: %1; "
                          "nothing written (--no-backup writes without one)\n";

  // A state folder that is a file: no backup folder can be made.
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("state")));
  // An empty file with the name that the folder should have. No folder can be made below it,
  // whatever rights the test runs with, so the failure does not depend on the user.
  const QString blocker = file("state/ssi-programmer", "");
  const Cable &noFolder = plug(held);
  const CliRun folderless = cli({"--port", "a", "write", st});
  EXPECT_EQ(folderless.code, 3) << show(folderless);
  EXPECT_EQ(folderless.err, refusal.arg("cannot make the backup folder " +
                                        dir_.filePath("state/ssi-programmer/backups")))
      << show(folderless);
  EXPECT_TRUE(untouched(noFolder));
  ASSERT_TRUE(QFile::remove(blocker));

  // A full disk: no backup, no write; and save leaves the file it would replace as it was.
  const Cable &fullWrite = plug(held);
  plug(held);
  CliRun written;
  CliRun savedRun;
  {
    // The limit holds for the two runs in this block and no longer; the results are checked
    // outside, when files can be written again. What the commands print is not touched by it,
    // because the captures write to memory.
    const FileSizeLimit full(0);
    ASSERT_TRUE(full.ok());
    written = cli({"--port", "a", "write", st});
    savedRun = cli({"--port", "a", "save", saved});
  }
  EXPECT_EQ(written.code, 3) << show(written);
  EXPECT_TRUE(written.err.contains("can be kept: cannot keep a backup in ")) << show(written);
  EXPECT_TRUE(written.err.endsWith("nothing written (--no-backup writes without one)\n"))
      << show(written);
  EXPECT_TRUE(untouched(fullWrite));
  EXPECT_EQ(backups(), QStringList());
  EXPECT_EQ(savedRun.code, 2) << show(savedRun);
  EXPECT_EQ(savedRun.out, "") << show(savedRun);
  EXPECT_TRUE(savedRun.err.startsWith("ssi-cli: Cannot write \"" + saved + "\": "))
      << show(savedRun);
  // The old content must be complete. A save that emptied the file before it failed to write the
  // new one would lose the only copy.
  QFile savedFile(saved);
  ASSERT_TRUE(savedFile.open(QIODevice::ReadOnly));
  EXPECT_EQ(savedFile.readAll(), savedBefore);

  // An encoder that will not tell its full scale: there is nothing to keep.
  sim::EncoderConfig refusing = held;
  refusing.faultId = 3;
  refusing.faultStatus = 5;
  const Cable &silentScale = plug(refusing);
  const CliRun unread = cli({"--port", "a", "write", st});
  EXPECT_EQ(unread.code, 1) << show(unread);
  EXPECT_TRUE(unread.err.endsWith(refusal.arg("reading the configuration: device error 5"
                                              ": Wrong Parameter Value")))
      << show(unread);
  EXPECT_TRUE(untouched(silentScale));

  // Asked: written, and both the messages and the JSON say no backup was kept.
  const Cable &asked = plug(held);
  const CliRun without = cli({"--json", "--port", "a", "write", "--no-backup", st});
  EXPECT_EQ(without.code, 0) << show(without);
  EXPECT_EQ(without.err, "ssi-cli: no backup kept (--no-backup)\n") << show(without);
  const QJsonObject o = QJsonDocument::fromJson(without.out.toUtf8()).object();
  // The key has to be there with a null value. Left out, it could also mean that the program does
  // not report backups at all.
  EXPECT_TRUE(o.contains("backup") && o.value("backup").isNull()) << show(without);
  EXPECT_TRUE(o.value("verified").toBool()) << show(without);
  EXPECT_EQ(asked.encoder.model.config().fullScale, 1024u);
  EXPECT_EQ(backups(), QStringList());
}

// A bare restore takes the newest backup a write kept, so a second one does not undo the first.
TEST_F(InProcess, RestoreSaysWhatItWritesAndTwiceDoesNotToggle) {
  sim::EncoderConfig before = sim::defaultConfig(1);
  before.outputCode = 2;
  before.fullScale = 1024;
  sim::EncoderConfig after = before; // as the write leaves it
  after.outputCode = 1;
  after.fullScale = 2048;
  const QString gray =
      file("gray.json", R"({"device": "singleturn", "output_code": "gray", "full_scale": 2048})");
  plug(before);
  const CliRun w = cli({"--port", "a", "write", gray});
  ASSERT_EQ(w.code, 0) << show(w);
  ASSERT_EQ(backups().size(), 1);
  const QString folder = dir_.filePath("state/ssi-programmer/backups/");
  const QString kept = folder + backups().first();
  EXPECT_TRUE(backups().first().contains("-write-singleturn")) << kept.toStdString();

  // Each round's encoder holds what the step before would have left: first the result of the
  // write, then that of the first restore. Both rounds name the same file and end with binary and
  // 1024. Were the newest backup of any kind taken, the second would put back Gray and 2048.
  for (const sim::EncoderConfig &holding : {after, before}) {
    Cable &cable = plug(holding);
    const CliRun r = cli({"--port", "a", "restore"});
    ASSERT_EQ(r.code, 0) << show(r);
    EXPECT_TRUE(r.err.startsWith("ssi-cli: restoring " + kept + "\n")) << show(r);
    EXPECT_EQ(cable.encoder.model.config().outputCode, 2);
    EXPECT_EQ(cable.encoder.model.config().fullScale, 1024u);
  }
  const QStringList all = backups();
  ASSERT_EQ(all.size(), 3);
  // The number in front keeps the backups in the order they were made, and the word after it tells
  // those of a write from those of a restore. The first entry is the write's, which restore goes
  // by.
  EXPECT_TRUE(all[1].startsWith("000002-") && all[1].contains("-restore-")) << all[1].toStdString();
  EXPECT_TRUE(all[2].startsWith("000003-") && all[2].contains("-restore-")) << all[2].toStdString();
  // The one the first restore kept holds what the write had left, for a restore by name.
  const ParseResult undo = readParameterFile(folder + all[1]);
  ASSERT_TRUE(undo.ok()) << undo.error.toStdString();
  EXPECT_EQ(undo.configuration->fullScale, 2048);
}

// A backup keeps what the encoder held even when it breaks a rule, says so, and restore says why
// it will not write it back.
TEST_F(InProcess, ABackupThatBreaksARuleIsKeptAndRestoreSaysWhyItRefusesIt) {
  sim::EncoderConfig halfWritten = sim::defaultConfig(2);
  halfWritten.outputCode = 2;
  halfWritten.turns = 256;
  halfWritten.fullScale = 16777216;
  plug(halfWritten);
  const QString whole = file(
      "whole.json",
      R"({"device": "multiturn24", "output_code": "gray", "full_scale": 16777216, "turns": 4096})");
  const CliRun w = cli({"--port", "a", "write", whole});
  ASSERT_EQ(w.code, 0) << show(w);
  ASSERT_EQ(backups().size(), 1);
  const QString kept = dir_.filePath("state/ssi-programmer/backups/") + backups().first();
  // The write itself goes through, since the new configuration is a whole one: 16777216 / 4096 is
  // 4096. Only the way back is closed, because the old values are 65536 counts per turn, and the
  // user is told so at once.
  EXPECT_EQ(w.err, "ssi-cli: backup of the encoder's configuration: " + kept +
                       "\nssi-cli: warning: the backup breaks a rule (Full Scale Count / Number "
                       "of Turns must be <= 4096), so restore will refuse it\n")
      << show(w);
  QFile f(kept);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains(R"("turns": 256)"));

  const CliRun r = cli({"restore"});
  EXPECT_EQ(r.code, 2) << show(r);
  EXPECT_TRUE(r.err.startsWith("ssi-cli: restore: " + kept +
                               " cannot be written back: "
                               "\"full_scale\": Full Scale Count / Number of Turns must be"))
      << show(r);
  // The one port is the write's. The file is checked before a port is asked for, so the refusal
  // needs no encoder.
  EXPECT_EQ(portsMade_, 1u);
}

TEST_F(InProcess, ALinkLostMidWriteEndsWithWhatTheEncoderMayHoldAndTheBackup) {
  sim::EncoderConfig slow = sim::defaultConfig(2);
  slow.latencyMs = 100;
  Cable &cable = plug(slow);
  // Identify (2 requests) and the backup's read (the 3 values identify did not ask) take 500 ms;
  // the output code's answer comes at 600 ms, the turns' would at 700 ms.
  clock_.schedule(650, [&cable] { cable.port.pullCable(); });
  const QString mt = file(
      "mt.json",
      R"({"device": "multiturn24", "output_code": "binary", "full_scale": 1048576, "turns": 256})");
  const CliRun r = cli({"--port", "a", "write", mt});
  EXPECT_EQ(r.code, 3) << show(r);
  ASSERT_EQ(backups().size(), 1);
  EXPECT_TRUE(r.err.endsWith(
      "ssi-cli: the write ended before its verify; acknowledged: output_code binary\n"
      "ssi-cli: the encoder may now hold: output_code binary, turns 4096 or 256, "
      "full_scale 16777216\n"
      "ssi-cli: to put back what it held before: ssi-cli restore " +
      dir_.filePath("state/ssi-programmer/backups/") + backups().first() + "\n"))
      << show(r);
}

// Without --port, program gives each programming cable a station while it is plugged in.
class CablesComeAndGo : public InProcess {
protected:
  // The time is absolute on the test's clock, not a delay. The list replaces the one before it, so
  // a cable that stays plugged in has to be named again.
  void cablesAt(std::int64_t ms, const QStringList &paths) {
    clock_.schedule(ms, [this, paths] { directory_.cables = paths; });
  }
  QString singleturn() {
    return file("st.json",
                R"({"device": "singleturn", "output_code": "binary", "full_scale": 1024})");
  }
  // Finds the part anywhere in a line. The warning about the latency timer begins "ssi-cli: the
  // cable's" and so is not taken for one of the "ssi-cli: cable " messages.
  [[nodiscard]] static QStringList linesWith(const QString &text, const QString &part) {
    return text.split('\n', Qt::SkipEmptyParts).filter(part);
  }
};

TEST_F(CablesComeAndGo, EachCablePluggedInGetsAStationUntilItIsRemoved) {
  FakeSysfs sysfs;
  sysfs.converter("ttyUSB0", "16");
  sim::EncoderConfig slow = sim::defaultConfig(1);
  slow.latencyMs = 300; // its write is under way when its cable is pulled
  Cable &first = plug(slow);
  Cable &second = plug(sim::defaultConfig(1));
  Cable &again = plug(sim::defaultConfig(1)); // the first cable plugged back, a new encoder on it
  // Set but empty: the directory knows that there are no cables, which makes the run wait for one.
  directory_.cables = QStringList{};
  cablesAt(1500, {"/dev/ttyUSB0"});
  cablesAt(2500, {"/dev/ttyUSB0", "/dev/ttyUSB1"});
  // The port fails and the link drops at the same moment as the cable leaves the list. With
  // failOpen set, an attempt to open the path again meets a device that is gone, as it would be on
  // a real machine.
  clock_.schedule(3200, [&first] {
    first.port.failOpen = true; // gone with its cable
    first.port.pullCable();
  });
  cablesAt(3200, {"/dev/ttyUSB1"});
  cablesAt(6500, {"/dev/ttyUSB0", "/dev/ttyUSB1"});
  const QString records = dir_.filePath("records.sqlite");
  const CliRun r = cli({"program", singleturn(), "--count", "3", "--record", records});

  EXPECT_EQ(r.code, 1) << "the pulled encoder was not programmed\n" << show(r);
  EXPECT_EQ(linesWith(r.err, "ssi-cli: cable "),
            (QStringList{"ssi-cli: cable /dev/ttyUSB0 plugged in: station A started",
                         "ssi-cli: cable /dev/ttyUSB1 plugged in: station B started",
                         "ssi-cli: cable /dev/ttyUSB0 removed: station A ended",
                         "ssi-cli: cable /dev/ttyUSB0 plugged in: station A started"}))
      << show(r);
  EXPECT_EQ(linesWith(r.err, "waiting for one to be plugged in").size(), 1) << show(r);
  EXPECT_EQ(linesWith(r.err, "latency timer is 16 ms").size(), 1)
      << "once for the port, however often its cable comes\n"
      << show(r);
  // Times are the run's own (wall clock): only what comes before them is compared.
  const QStringList results = linesWith(r.out, "station ");
  // Three results and the two station lines of the summary. The pulled encoder uses up one of the
  // three attempts that --count allows, so the run ends after two good ones.
  ASSERT_EQ(results.size(), 5) << show(r);
  // Station B starts a second later but is done first, because A's encoder needs 300 ms for every
  // answer. Encoders are numbered when they are met and not when they are finished, so 2 is
  // printed before 1.
  EXPECT_TRUE(results[0].startsWith("station B, encoder 2: programmed and verified in")) << show(r);
  EXPECT_TRUE(results[1].startsWith("station A, encoder 1: link lost: ")) << show(r);
  EXPECT_TRUE(results[2].startsWith("station A, encoder 3: programmed and verified in")) << show(r);
  // Station A has one line in the summary although its cable came twice: the failed encoder before
  // the pull and the good one after it are added up under the same port.
  EXPECT_EQ(results.mid(3),
            (QStringList{"  station A (/dev/ttyUSB0): 1 programmed, 0 refused, 1 failed",
                         "  station B (/dev/ttyUSB1): 1 programmed, 0 refused, 0 failed"}))
      << show(r);
  EXPECT_EQ(first.port.openCount, 1);
  EXPECT_EQ(again.port.portName(), "/dev/ttyUSB0");
  EXPECT_EQ(again.encoder.model.config().outputCode, 2);
  EXPECT_EQ(second.encoder.model.config().outputCode, 2);
  EXPECT_EQ(portsMade_, 3u);
}

TEST_F(CablesComeAndGo, ACableWhosePortWillNotOpenYetIsTriedAgain) {
  Cable &cable = plug(sim::defaultConfig(1));
  cable.port.failOpen = true; // its device node does not let us in yet
  directory_.cables = QStringList{"/dev/ttyUSB0"};
  clock_.schedule(2500, [&cable] { cable.port.failOpen = false; });
  const CliRun r =
      cli({"program", singleturn(), "--count", "1", "--record", dir_.filePath("records.sqlite")});
  EXPECT_EQ(r.code, 0) << show(r);
  const QStringList said = linesWith(r.err, "ssi-cli: cable ");
  ASSERT_EQ(said.size(), 2) << show(r);
  EXPECT_EQ(said[0], "ssi-cli: cable /dev/ttyUSB0 plugged in but not opened (Unable to open port "
                     "/dev/ttyUSB0); trying again every second");
  EXPECT_EQ(said[1], "ssi-cli: cable /dev/ttyUSB0 plugged in: station A started");
  EXPECT_FALSE(r.err.contains("waiting for one")) << show(r);
  // The port can be opened from 2500 ms on, but it is tried once a second, so the attempt that
  // succeeds is the one at 3000 ms.
  EXPECT_GE(clock_.now(), 3000);
  EXPECT_EQ(cable.port.openCount, 1);
  EXPECT_EQ(portsMade_, 1u) << "the same port is tried again";
}

TEST_F(InProcess, SettingsComeFromTheCommandLineThenTheEnvironmentThenTheFile) {
  // file() does not make folders, so the one where the default settings file is looked for is made
  // here.
  QDir(dir_.path()).mkpath(QStringLiteral("config/ssi-programmer"));
  file("config/ssi-programmer/ssi-cli.json",
       R"({"port": "/dev/F", "baud": 19200, "timeout": 300, "retries": 4,
           "label_printer": "zebra1", "record": "file.sqlite", "operator": "ann",
           "align_timeout": 30, "ask_serial": true,
           "certificates": "certs", "signing_key": "line.key",
           "stations": [{"name": "left", "port": "/dev/L", "scanner": "/dev/S1"},
                        {"port": "/dev/R"}]})");
  // The parser looks for the default file by the environment it is given. A variable set in this
  // object alone leads it to the test's file and keeps the machine's own variables out.
  QProcessEnvironment fileOnly;
  fileOnly.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
  const cli::ParsedLine f = cli::parseCommandLine({"read"}, fileOnly);
  ASSERT_EQ(f.error, "");
  EXPECT_EQ(f.options.ports, QStringList{"/dev/F"});
  EXPECT_EQ(f.options.speed.bps, 19200);
  EXPECT_EQ(f.options.timeoutMs, 300);
  EXPECT_EQ(f.options.retries, 4);
  EXPECT_EQ(f.options.labelPrinter, "zebra1");

  QProcessEnvironment env = fileOnly;
  for (const auto &[k, v] : {std::pair{"SSI_PORT", "/dev/E"}, std::pair{"SSI_BAUD", "38400"},
                             std::pair{"SSI_TIMEOUT", "200"}, std::pair{"SSI_RETRIES", "1"},
                             std::pair{"SSI_RECORD", "env.sqlite"}}) {
    env.insert(k, v);
  }
  const cli::ParsedLine e = cli::parseCommandLine({"read"}, env);
  EXPECT_EQ(e.options.ports, QStringList{"/dev/E"});
  EXPECT_EQ(e.options.speed.bps, 38400);
  EXPECT_EQ(e.options.timeoutMs, 200);
  EXPECT_EQ(e.options.retries, 1);

  // --retries 0 is a value like any other. If 0 were taken for "not given", the 1 from the
  // environment would win.
  const cli::ParsedLine c = cli::parseCommandLine(
      {"--port", "/dev/C", "--baud", "57600", "--timeout", "100", "--retries", "0", "read"}, env);
  EXPECT_EQ(c.options.ports, QStringList{"/dev/C"});
  EXPECT_EQ(c.options.speed.bps, 57600);
  EXPECT_EQ(c.options.timeoutMs, 100);
  EXPECT_EQ(c.options.retries, 0);

  // program takes the stations, named in their order, and the options a line sets once.
  const cli::ParsedLine p = cli::parseCommandLine({"program", "enc.json"}, fileOnly);
  ASSERT_EQ(p.error, "");
  // With stations in the file, program takes their ports and not the file's single "port", so
  // /dev/F is not among them. The values arrive as if they had been typed behind the command,
  // which lets the command read them without knowing where they came from.
  EXPECT_EQ(p.options.ports, QStringList{});
  const cli::Arguments &a = p.options.arguments;
  EXPECT_EQ(a.values("--port"), (QStringList{"/dev/L", "/dev/R"}));
  EXPECT_EQ(a.values("--station"), (QStringList{"left", "B"}));
  EXPECT_EQ(a.value("--record"), "file.sqlite");
  EXPECT_EQ(a.value("--operator"), "ann");
  EXPECT_EQ(a.value("--align-timeout"), "30");
  EXPECT_TRUE(a.has("--ask-serial"));
  EXPECT_EQ(a.value("--label-printer"), "zebra1");
  EXPECT_EQ(a.value("--certificates"), "certs");
  EXPECT_EQ(a.value("--signing-key"), "line.key");
  // A line's key alone asks for no certificates; given them elsewhere, it signs them.
  const QString keyOnly = file("key.json", R"({"signing_key": "line.key"})");
  const cli::ParsedLine k = cli::parseCommandLine({"--config", keyOnly, "program", "enc.json"}, {});
  ASSERT_EQ(k.error, "");
  // The key is dropped when no certificates are asked for, so a settings file shared by a whole
  // line does not make each run fail for want of a folder.
  EXPECT_FALSE(k.options.arguments.has("--signing-key"));
  const cli::ParsedLine kc = cli::parseCommandLine(
      {"--config", keyOnly, "program", "enc.json", "--certificates", "out"}, {});
  EXPECT_EQ(kc.options.arguments.value("--signing-key"), "line.key");
  const cli::ParsedLine pe =
      cli::parseCommandLine({"program", "enc.json", "--record", "line.sqlite"}, env);
  EXPECT_EQ(pe.options.arguments.values("--record"), QStringList{"line.sqlite"});
  // SSI_PORT ranks above the file, and so it sets aside the file's whole list of stations. Mixing
  // the two would program on ports the user did not name.
  EXPECT_EQ(pe.options.ports, QStringList{"/dev/E"}) << "a port named elsewhere wins";
  EXPECT_FALSE(pe.options.arguments.has("--port"));
  EXPECT_EQ(cli::parseCommandLine({"records"}, env).options.arguments.value("--record"),
            "env.sqlite");

  // --config names another file, and the default is not read then.
  const QString other = file("other.json", R"({"baud": 4800})");
  const cli::ParsedLine o = cli::parseCommandLine({"--config", other, "read"}, fileOnly);
  EXPECT_EQ(o.options.speed.bps, 4800);
  EXPECT_TRUE(o.options.ports.isEmpty());

  // And a command run on them.
  Cable &cable = plug(sim::defaultConfig(1));
  // The default file from above still lies in the folder that the process's environment points to.
  // The port and the speed seen on the cable come from run.json, so the named file was used in its
  // place.
  const CliRun r =
      cli({"--config", file("run.json", R"({"port": "/dev/ttyFILE", "baud": 19200})"), "identify"});
  ASSERT_EQ(r.code, 0) << show(r);
  EXPECT_EQ(cable.port.portName(), "/dev/ttyFILE");
  EXPECT_EQ(cable.port.speed(), br19200);
}

TEST_F(InProcess, ABadSettingsFileIsNamedWithItsKeyAndExits2) {
  plug(sim::defaultConfig(1));
  const struct {
    QByteArray content;
    QStringList command;
    QString says; // after the file's path
  } cases[] = {
      {R"({"baud": "fast"})", {"read"}, R"(: "baud" must be an integer)"},
      {R"({"colour": 1})", {"read"}, R"(: unknown key "colour")"},
      {R"({"baud": 14400})", {"read"}, R"(: "baud" 14400: the speeds are)"},
      {R"({"timeout": 0})", {"read"}, R"(: "timeout" 0: give milliseconds from 1 to 3600000)"},
      {R"({"retries": 2.5})", {"read"}, R"(: "retries" must be an integer)"},
      {R"({"ask_serial": "yes"})", {"read"}, R"(: "ask_serial" must be true or false)"},
      {"{\"port\": ", {"read"}, ": not valid JSON"},
      {"[1]", {"read"}, ": a settings file holds one JSON object"},
      {R"({"stations": [{"name": "A"}]})", {"read"}, R"(: each of "stations" must be)"},
      {R"({"stations": [{"port": "/dev/A", "printer": "x"}]})",
       {"read"},
       R"(: unknown key "stations": "printer")"},
      {R"({"align_timeout": 0})", {"program", "enc.json"}, R"(from %1: "align_timeout" 0))"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content.toStdString());
    // The same name in every case, with the content replaced, so the path in the message does not
    // change.
    const QString path = file("bad.json", c.content);
    const CliRun r = cli(QStringList{"--config", path} + c.command);
    EXPECT_EQ(r.code, 2) << show(r);
    // Most messages begin with the path and go on with the text. Where the settings are named
    // inside the sentence, %1 marks the place of the path.
    const QString says = c.says.contains("%1") ? c.says.arg(path) : path + c.says;
    EXPECT_TRUE(r.err.contains(says)) << show(r) << "\nwanted: " << says.toStdString();
  }
  // A file that was asked for by name has to exist. The default one may be missing, as it is in
  // most tests of this fixture, and the command then runs without it.
  const CliRun missing = cli({"--config", dir_.filePath("none.json"), "read"});
  EXPECT_EQ(missing.code, 2) << show(missing);
  EXPECT_TRUE(missing.err.contains(dir_.filePath("none.json") + ": no such file")) << show(missing);
  EXPECT_EQ(portsMade_, 0u) << "nothing opened";
}

} // namespace
} // namespace ssi::test
