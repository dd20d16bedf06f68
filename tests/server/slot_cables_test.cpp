// serve's slots and their cables, on a fake port directory and the manual clock: slots that come
// and go with the programming cables, and a slot that says, and does not take, a cable that is
// not the one it was bound to. Served on a real Unix socket, as clients see it.
#include "server/server.h"
#include "server/slot_cables.h"

#include "support/encoder_far_end.h"
#include "support/fake_serial_port.h"
#include "support/manual_clock.h"
#include "support/port_handle.h"
#include "support/printers.h"
#include "support/recording_dialogs.h"
#include "support/store_sink.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

namespace ssi::test {
namespace {

using server::CableBinding;
using server::CableSighting;
using State = CableSighting::State;

const QString kPlaceA = QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0");
const QString kPlaceB = QStringLiteral("/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");

PortDescription port(const QString &path, const QString &byPath, const QString &serial,
                     bool cable = false) {
  PortDescription d;
  d.path = path;
  d.byPath = byPath;
  d.serialNumber = serial;
  d.vendor = 0x0403;
  d.product = 0x6001;
  d.cable = cable;
  return d;
}

// One slot's binding through the ports listed at each look, as the server's looks see them.
TEST(SightingACable, EachLookSaysWhatIsNotAsBound) {
  const PortDescription ftA = port("/dev/ttyUSB0", kPlaceA, "FTA");
  const PortDescription ftAatB = port("/dev/ttyUSB1", kPlaceB, "FTA");
  const PortDescription ftBatA = port("/dev/ttyUSB0", kPlaceA, "FTB");
  const PortDescription ftBatB = port("/dev/ttyUSB1", kPlaceB, "FTB");
  struct Look {
    QList<PortDescription> ports;
    State state;
    QString device; // the port to open
    QString at;     // where the bound cable is seen
    QString says;   // a piece of what is said; empty for nothing
  };
  struct Case {
    const char *name;
    QString port;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"by place: the first cable seen there is bound",
       kPlaceA,
       {{{}, State::Unknown, kPlaceA, "", ""},
        {{ftA}, State::Present, "/dev/ttyUSB0", kPlaceA, ""},
        {{}, State::Absent, kPlaceA, "", "its cable (USB serial FTA) is not plugged in"},
        {{ftAatB},
         State::Elsewhere,
         kPlaceA,
         kPlaceB,
         "is plugged in at " + kPlaceB + ", not in its place"},
        {{ftBatA, ftAatB},
         State::Other,
         "/dev/ttyUSB0",
         kPlaceB,
         "another cable (USB serial FTB) is plugged in at " + kPlaceA},
        {{ftA, ftBatB}, State::Present, "/dev/ttyUSB0", kPlaceA, ""}}},
      {"by device path, and a serial number two ports carry tells no place",
       QStringLiteral("/dev/ttyUSB0"),
       {{{ftA}, State::Present, "/dev/ttyUSB0", kPlaceA, ""}, // said by its by-path
        {{ftAatB, port("/dev/ttyUSB2", {}, "FTA")},
         State::Absent,
         "/dev/ttyUSB0",
         "",
         "is not plugged in"}}},
      {"by USB serial number: followed, and its move said",
       QStringLiteral("usb-serial:FTA"),
       {{{ftBatB}, State::Absent, "", "", "no cable with USB serial FTA is plugged in"},
        {{ftA, ftBatB}, State::Present, "/dev/ttyUSB0", kPlaceA, ""},
        {{ftAatB},
         State::Present,
         "/dev/ttyUSB1",
         kPlaceB,
         "now plugged in at " + kPlaceB + ", not at " + kPlaceA},
        {{ftA, ftAatB}, State::Ambiguous, "", "", "2 ports carry USB serial FTA"}}},
      {"a network port is no cable",
       QStringLiteral("rfc2217://bench:4001"),
       {{{ftA}, State::Unknown, "rfc2217://bench:4001", "", ""}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CableBinding binding = server::bindingOf(c.port);
    int n = 0;
    for (const Look &look : c.looks) {
      SCOPED_TRACE(n++);
      const CableSighting s = server::sight(QStringLiteral("A"), binding, look.ports);
      EXPECT_EQ(s.state, look.state) << server::stateName(s.state);
      EXPECT_EQ(s.device.toStdString(), look.device.toStdString());
      EXPECT_EQ(s.at.toStdString(), look.at.toStdString());
      EXPECT_EQ(s.refused(), look.state != State::Unknown && look.state != State::Present);
      if (!look.says.isEmpty()) {
        EXPECT_TRUE(s.said.contains(look.says)) << s.said.toStdString();
      } else {
        EXPECT_TRUE(s.said.isEmpty()) << s.said.toStdString();
      }
    }
  }
}

// A client of the server's socket: it sends requests and reads what comes back in order, so
// that the notifications told before an answer are those sent before it.
class RpcClient {
public:
  explicit RpcClient(const QString &path) {
    socket_.connectToServer(path);
    pumpUntil([this] { return socket_.state() == QLocalSocket::ConnectedState; });
  }

  int send(const QString &method, const QJsonObject &params = {}) {
    const int id = nextId_++;
    QJsonObject request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.isEmpty()) {
      request.insert("params", params);
    }
    socket_.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    return id;
  }

  // What came back up to the answer to request `id`: notifications first, the answer last.
  std::vector<QJsonObject> ask(int id) {
    return readUntil([id](const QJsonObject &o) { return o.value("id").toInt(-1) == id; });
  }
  // What came back up to the notification `method`, which is last.
  std::vector<QJsonObject> awaitNote(const QString &method) {
    return readUntil(
        [&method](const QJsonObject &o) { return o.value("method").toString() == method; });
  }

  // The answer's result or error alone, and the notifications before it by method.
  QJsonObject answer(const QString &method, const QJsonObject &params = {}) {
    return answerTo(send(method, params));
  }
  QJsonObject answerTo(int id) {
    notes.clear();
    std::vector<QJsonObject> got = ask(id);
    if (got.empty()) {
      ADD_FAILURE() << "no answer to request " << id;
      return {};
    }
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      notes.push_back(got[i]);
    }
    return got.back();
  }

  [[nodiscard]] std::vector<QJsonObject> notesOf(const QString &method) const {
    std::vector<QJsonObject> picked;
    for (const QJsonObject &n : notes) {
      if (n.value("method").toString() == method) {
        picked.push_back(n.value("params").toObject());
      }
    }
    return picked;
  }

  std::vector<QJsonObject> notes;

  // Socket I/O only: the server runs in this thread, so its events are handled here.
  template <class Done> void pumpUntil(Done done) {
    const QDeadlineTimer deadline(5000);
    while (!done()) {
      if (deadline.hasExpired()) {
        ADD_FAILURE() << "the server did not answer";
        return;
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      buffer_ += socket_.readAll();
      if (tick) {
        tick();
      }
    }
  }
  // Runs at each turn of the pump: what the server's ports and clock need besides the socket.
  std::function<void()> tick;

private:
  template <class Last> std::vector<QJsonObject> readUntil(Last last) {
    std::vector<QJsonObject> got;
    pumpUntil([&] {
      while (true) {
        const qsizetype end = buffer_.indexOf('\n');
        if (end < 0) {
          return false;
        }
        got.push_back(QJsonDocument::fromJson(buffer_.left(end)).object());
        buffer_.remove(0, end + 1);
        if (last(got.back())) {
          return true;
        }
      }
    });
    return got;
  }

  QLocalSocket socket_;
  QByteArray buffer_;
  int nextId_ = 1;
};

QJsonObject slotIn(const QJsonObject &answer, const QString &name) {
  for (const QJsonValue &v : answer.value("result").toArray()) {
    if (v.toObject().value("name").toString() == name) {
      return v.toObject();
    }
  }
  return {};
}

QStringList namesIn(const QJsonObject &answer) {
  QStringList names;
  for (const QJsonValue &v : answer.value("result").toArray()) {
    names << v.toObject().value("name").toString();
  }
  return names;
}

class Served : public ::testing::Test {
protected:
  void serve(std::vector<server::SlotDefinition> definitions, bool cableSlots = false) {
    server::ServerSettings s;
    s.socketPath = dir_.filePath("run/serve.sock");
    s.slotDefinitions = std::move(definitions);
    s.directory = &directory;
    s.cableSlots = cableSlots;
    s.makePort = [this]() -> std::unique_ptr<SerialPort> {
      if (withEncoders) {
        FakeSerialPort &fake = wired.emplace_back(clock).port;
        made.push_back(&fake);
        return std::make_unique<PortHandle>(fake);
      }
      auto p = std::make_unique<FakeSerialPort>();
      FakeSerialPort *raw = p.get();
      p->onOpen = [this, raw] { opened << raw->portName(); };
      made.push_back(raw);
      return p;
    };
    s.exitCode = [](const procedures::Failure &f) {
      return f.outcome == procedures::Outcome::LinkLost ? 3 : 1;
    };
    s.say = [this](const QString &text) { said << text; };
    s.runExitCode = [](production::RunResult r) {
      return r == production::RunResult::AllVerified ? 0 : 1;
    };
    // Straight in the file, answered on the manual clock.
    s.openRecords = [](const production::RecordTarget &target, TimerFactory &timers,
                       const production::RecordsOpened &opened) {
      QString error;
      auto store = production::RecordStore::open(target, error);
      opened(store ? std::make_unique<StoreSink>(std::move(store), timers) : nullptr, error);
    };
    s.timeoutMs = 60'000; // a request in flight stays so while the clock runs the looks
    server_ = std::make_unique<server::Server>(std::move(s), clock);
    ASSERT_FALSE(server_->listen().has_value());
  }
  // The directory lists these ports, and these of them are programming cables, from now on.
  void plugged(const QList<PortDescription> &ports) {
    directory.described = ports;
    QStringList cables;
    for (const PortDescription &p : ports) {
      if (p.cable) {
        cables << p.path;
      }
    }
    directory.cables = cables;
  }
  std::unique_ptr<RpcClient> connect() {
    return std::make_unique<RpcClient>(dir_.filePath("run/serve.sock"));
  }
  QJsonObject claim(RpcClient &client, const QString &slot, bool rebind = false) {
    QJsonObject params{{"slot", slot}};
    if (rebind) {
      params.insert("rebind", true);
    }
    return client.answer("slot.claim", params);
  }

  QTemporaryDir dir_;
  ManualClock clock;
  FakePortDirectory directory;
  QStringList opened;                 // every port name opened, in order
  QStringList said;                   // standard error
  std::vector<FakeSerialPort *> made; // every port made, owned by the server
  // With encoders: each port made is the test's, with an encoder at its far end, and outlives
  // the server that closes and destroys its handle.
  struct Wired {
    explicit Wired(ManualClock &clock) : encoder(port, clock, sim::defaultConfig(2)) {}
    FakeSerialPort port;
    EncoderFarEnd encoder;
  };
  bool withEncoders = false;
  std::deque<Wired> wired;
  // Their answers delivered, and time moved on when nothing came.
  void runEncoders() {
    clock.runDue();
    bool delivered = false;
    for (Wired &w : wired) {
      delivered = w.port.deliver() || delivered;
    }
    if (!delivered) {
      clock.advance(1);
    }
  }
  std::unique_ptr<server::Server> server_;
};

TEST_F(Served, EachProgrammingCablePluggedInIsASlotNamedByItsPlace) {
  const PortDescription first = port("/dev/ttyUSB0", kPlaceA, "FTBRIONBA", true);
  const PortDescription second = port("/dev/ttyUSB1", kPlaceB, "FTBRIONBA", true);
  const PortDescription other = port("/dev/ttyUSB2", {}, "FT0THER", false);
  plugged({first, other});
  serve({}, true);
  auto alice = connect();
  auto bob = connect();
  const QString a = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-port0");
  const QString b = QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0-port0");
  QJsonObject list = alice->answer("slots.list");
  EXPECT_EQ(namesIn(list), QStringList{a}) << "only the programming cable, found at the start";
  EXPECT_EQ(slotIn(list, a).value("port").toString(), kPlaceA);
  EXPECT_EQ(slotIn(list, a).value("binding").toString(), "place");
  EXPECT_EQ(slotIn(list, a).value("cable").toString(), "present");

  ASSERT_TRUE(claim(*alice, a).contains("result"));
  EXPECT_EQ(opened, QStringList{"/dev/ttyUSB0"}) << "the device, as program opens it";

  plugged({first, second, other});
  clock.advance(1000);
  list = bob->answer("slots.list");
  ASSERT_EQ(bob->notesOf("slot.added").size(), 1u);
  EXPECT_EQ(bob->notesOf("slot.added")[0].value("slot").toString(), b);
  EXPECT_EQ(namesIn(list), (QStringList{a, b}));

  // The claimed cable pulled: its holder is told while the slot is still its own.
  plugged({second, other});
  clock.advance(1000);
  list = alice->answer("slots.list");
  ASSERT_EQ(alice->notesOf("slot.removed").size(), 1u);
  EXPECT_EQ(alice->notesOf("slot.removed")[0].value("slot").toString(), a);
  EXPECT_TRUE(alice->notesOf("slot.removed")[0].value("mine").toBool());
  EXPECT_EQ(namesIn(list), QStringList{b});
  const QJsonObject gone = alice->answer("identify", {{"slot", a}});
  EXPECT_EQ(gone.value("error").toObject().value("code").toInt(), -32602) << "no such slot now";
  EXPECT_TRUE(said.contains(QStringLiteral("cable of slot %1 pulled: the slot goes").arg(a)))
      << said.join('\n').toStdString();

  // Plugged back in the same place, under another device name: the same slot, free again.
  plugged({port("/dev/ttyUSB3", kPlaceA, "FTBRIONBA", true), second, other});
  clock.advance(1000);
  list = bob->answer("slots.list");
  EXPECT_EQ(bob->notesOf("slot.added").size(), 1u);
  EXPECT_EQ(namesIn(list), (QStringList{b, a}));
  EXPECT_FALSE(slotIn(list, a).value("claimed").toBool());
  ASSERT_TRUE(claim(*bob, a).contains("result"));
  EXPECT_EQ(opened.last(), "/dev/ttyUSB3");
}

TEST_F(Served, APulledCablesSlotGoesOnceWhatRunsOnItIsAnswered) {
  const PortDescription cable = port("/dev/ttyUSB0", kPlaceA, "FTBRIONBA", true);
  const QString a = QStringLiteral("pci-0000:00:14.0-usb-0:1:1.0-port0");
  plugged({cable});
  serve({}, true);
  auto client = connect();
  ASSERT_TRUE(claim(*client, a).contains("result"));
  const int identify = client->send("identify", {{"slot", a}});
  ASSERT_EQ(made.size(), 1u);
  client->pumpUntil([this] { return !made[0]->writes.empty(); }); // the request is on the wire

  plugged({});
  clock.advance(1000);
  EXPECT_TRUE(namesIn(client->answer("slots.list")).isEmpty());
  EXPECT_EQ(client->notesOf("slot.removed").size(), 1u);
  // Back in its place while the request is still on its way: not a second slot of that name.
  plugged({cable});
  clock.advance(1000);
  EXPECT_TRUE(namesIn(client->answer("slots.list")).isEmpty());
  EXPECT_TRUE(client->notesOf("slot.added").empty());

  made[0]->pullCable();
  clock.runDue(); // the client tells the end of its requests from the loop
  const QJsonObject error = client->answerTo(identify).value("error").toObject();
  EXPECT_EQ(error.value("data").toObject().value("outcome").toString(), "link_lost");
  clock.advance(1000);
  EXPECT_EQ(namesIn(client->answer("slots.list")), QStringList{a});
  EXPECT_EQ(client->notesOf("slot.added").size(), 1u);
  ASSERT_TRUE(claim(*client, a).contains("result"));
  EXPECT_EQ(opened, (QStringList{"/dev/ttyUSB0", "/dev/ttyUSB0"}));
}

TEST_F(Served, AnotherCableInABoundSlotsPlaceIsRefusedUntilRebound) {
  plugged({port("/dev/ttyUSB0", kPlaceA, "FTA")});
  serve({{"A", kPlaceA}, {"N", "rfc2217://bench:4001"}});
  auto client = connect();
  QJsonObject list = client->answer("slots.list");
  EXPECT_EQ(slotIn(list, "A").value("serial_number").toString(), "FTA") << "bound at the start";
  EXPECT_TRUE(slotIn(list, "N").value("binding").isNull());
  EXPECT_TRUE(slotIn(list, "N").value("cable").isNull());
  ASSERT_TRUE(claim(*client, "A").contains("result"));

  // Swapped between two looks: told, and the port held on the old cable let go.
  plugged({port("/dev/ttyUSB1", kPlaceA, "FTB")});
  clock.advance(1000);
  list = client->answer("slots.list");
  ASSERT_EQ(client->notesOf("slot.cable").size(), 1u);
  const QJsonObject told = client->notesOf("slot.cable")[0];
  EXPECT_EQ(told.value("slot").toString(), "A");
  EXPECT_EQ(told.value("cable").toString(), "other");
  EXPECT_EQ(told.value("other_serial").toString(), "FTB");
  EXPECT_EQ(slotIn(list, "A").value("cable").toString(), "other");
  EXPECT_TRUE(said.contains(told.value("said").toString()));

  for (const char *method : {"identify", "slot.claim"}) {
    SCOPED_TRACE(method);
    const QJsonObject error = client->answer(method, {{"slot", "A"}}).value("error").toObject();
    EXPECT_EQ(error.value("code").toInt(), -32003);
    EXPECT_TRUE(error.value("message").toString().contains(
        "another cable (USB serial FTB) is plugged in at " + kPlaceA))
        << error.value("message").toString().toStdString();
    EXPECT_EQ(error.value("data").toObject().value("outcome").toString(), "link_lost");
    EXPECT_EQ(error.value("data").toObject().value("exit_code").toInt(), 3);
  }
  EXPECT_EQ(opened, QStringList{"/dev/ttyUSB0"}) << "the other cable's port is never opened";

  ASSERT_TRUE(claim(*client, "A", true).contains("result"));
  EXPECT_EQ(opened.last(), "/dev/ttyUSB1");
  EXPECT_EQ(client->notesOf("slot.cable").size(), 1u);
  list = client->answer("slots.list");
  EXPECT_EQ(slotIn(list, "A").value("serial_number").toString(), "FTB");
  EXPECT_EQ(slotIn(list, "A").value("cable").toString(), "present");
}

TEST_F(Served, ABoundCablePluggedInElsewhereIsSaidAndNotTaken) {
  plugged({port("/dev/ttyUSB0", kPlaceA, "FTA")});
  serve({{"A", kPlaceA}, {"S", "usb-serial:FTS"}});
  auto client = connect();
  EXPECT_EQ(slotIn(client->answer("slots.list"), "S").value("cable").toString(), "absent");

  plugged({port("/dev/ttyUSB1", kPlaceB, "FTA"), port("/dev/ttyUSB2", {}, "FTS")});
  clock.advance(1000);
  QJsonObject list = client->answer("slots.list");
  EXPECT_EQ(client->notesOf("slot.cable").size(), 2u);
  EXPECT_EQ(slotIn(list, "A").value("cable").toString(), "elsewhere");
  EXPECT_EQ(slotIn(list, "A").value("at").toString(), kPlaceB);
  EXPECT_EQ(slotIn(list, "S").value("cable").toString(), "present");
  EXPECT_EQ(slotIn(list, "S").value("at").toString(), "/dev/ttyUSB2");

  const QJsonObject error = claim(*client, "A").value("error").toObject();
  EXPECT_TRUE(error.value("message").toString().contains("plugged in at " + kPlaceB))
      << error.value("message").toString().toStdString();
  EXPECT_TRUE(opened.isEmpty());

  // Nothing changes: nothing more is told.
  clock.advance(3000);
  client->answer("slots.list");
  EXPECT_TRUE(client->notes.empty());

  // A slot bound by serial number follows its cable, saying so.
  ASSERT_TRUE(claim(*client, "S").contains("result"));
  plugged({port("/dev/ttyUSB3", kPlaceA, "FTS")});
  clock.advance(1000);
  list = client->answer("slots.list");
  ASSERT_EQ(client->notesOf("slot.cable").size(), 2u); // and A sees another cable in its place
  EXPECT_EQ(slotIn(list, "A").value("cable").toString(), "other");
  EXPECT_EQ(slotIn(list, "S").value("cable").toString(), "present");
  EXPECT_EQ(slotIn(list, "S").value("at").toString(), kPlaceA);
  EXPECT_TRUE(slotIn(list, "S").value("said").toString().contains("taken there"));
  ASSERT_TRUE(claim(*client, "S").contains("result")) << "its port is opened again, there";
  EXPECT_EQ(opened, (QStringList{"/dev/ttyUSB2", "/dev/ttyUSB3"}));
}

// program.start's records say which cable programmed each unit, as program's do: the USB serial
// number of the slot's cable, and nothing for a port no directory lists (a pseudo-terminal).
TEST_F(Served, ARunsRecordsSayTheCableOfEachStation) {
  plugged({port("/dev/ttyUSB0", kPlaceA, "FTA")});
  withEncoders = true;
  serve({{"A", kPlaceA}, {"P", "/dev/pts/7"}});
  const QString file = dir_.filePath("enc.json");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(R"({"device": "multiturn24", "output_code": "binary", "full_scale": 65536,
              "turns": 256})");
  f.close();
  const QString records = dir_.filePath("records.sqlite");
  auto client = connect();
  client->tick = [this] { runEncoders(); };
  const QJsonObject started = client->answer(
      "program.start",
      {{"slots", QJsonArray{"A", "P"}}, {"file", file}, {"record", records}, {"count", 2}});
  ASSERT_TRUE(started.contains("result")) << QJsonDocument(started).toJson().toStdString();
  const QJsonObject ended = client->awaitNote("program.ended").back();
  EXPECT_TRUE(ended.value("params").toObject().value("all_verified").toBool())
      << QJsonDocument(ended).toJson().toStdString();

  QString error;
  const auto target = production::parseRecordTarget(records, error);
  ASSERT_TRUE(target) << error.toStdString();
  auto store = production::RecordStore::open(*target, error);
  ASSERT_TRUE(store) << error.toStdString();
  const auto rows = store->list(std::nullopt, error);
  ASSERT_TRUE(rows) << error.toStdString();
  QStringList cables; // station=cable
  for (const production::Record &r : *rows) {
    EXPECT_EQ(r.result, production::AttemptResult::Verified) << r.station.toStdString();
    cables << r.station + "=" + r.cable;
  }
  cables.sort();
  EXPECT_EQ(cables, (QStringList{"A=FTA", "P="}));
}

} // namespace
} // namespace ssi::test
