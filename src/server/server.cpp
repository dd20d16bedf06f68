#include "server.h"

#include "line_reader.h"
#include "program_line.h"
#include "rpc.h"

#include "client/client.h"
#include "config/parameter_file.h"
#include "platform/errors.h"
#include "procedures/align.h"
#include "procedures/follow.h"
#include "procedures/identify.h"
#include "procedures/speed.h"
#include "protocol/device_errors.h"
#include "protocol/speed_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QWebSocket>
#include <QTimer>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace ssi::server {

// A client on the Unix socket (lines) or on a WebSocket (one message a request).
struct Server::Connection {
  QLocalSocket *socket = nullptr; // deleted later, never inside its own signal
  QWebSocket *ws = nullptr;       // the same
  qint64 wsUnsent = 0;            // what the WebSocket has not written yet
  LineReader reader;
  bool cut = false; // let go for not reading: nothing more is sent, its drop is on its way

  [[nodiscard]] QObject *object() const {
    return socket ? static_cast<QObject *>(socket) : static_cast<QObject *>(ws);
  }
  [[nodiscard]] qint64 unsent() const { return socket ? socket->bytesToWrite() : wsUnsent; }
  void write(const QByteArray &line) {
    if (socket) {
      // Straight to the socket when nothing waits before it: QLocalSocket would switch its write
      // notifier on and off for every line, two wake-ups of the loop each, and send the line a
      // loop pass later. What the socket does not take, and any error, go through QLocalSocket,
      // which keeps the order, counts what is unsent and reports the error as before.
      qsizetype sent = 0;
      if (socket->bytesToWrite() == 0 && socket->state() == QLocalSocket::ConnectedState) {
        const ssize_t n =
            ::send(static_cast<int>(socket->socketDescriptor()), line.constData(),
                   static_cast<std::size_t>(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        sent = n > 0 ? static_cast<qsizetype>(n) : 0;
      }
      if (sent < line.size()) {
        socket->write(line.constData() + sent, line.size() - sent);
      }
      return;
    }
    wsUnsent += line.size();
    ws->sendTextMessage(QString::fromUtf8(line.chopped(1)));
  }
  void abort() const {
    if (socket) {
      socket->abort();
    } else {
      ws->abort();
    }
  }
  // What was written before is still sent; nothing more is read.
  void close() const {
    if (socket) {
      socket->disconnectFromServer();
    } else {
      ws->close();
    }
  }
  void flush() const {
    if (socket) {
      socket->flush();
    } else {
      ws->flush();
    }
  }
};

struct Server::Slot {
  SlotDefinition given;
  std::unique_ptr<SerialPort> port;
  std::unique_ptr<client::Client> client;
  ConnectionId owner = 0; // 0: free
  QString doing;          // the method running, empty when idle
  std::shared_ptr<void> running;
  // Counts the procedures started, so that one let go (released, or its connection went) and
  // ending late is not answered again and does not end the next one's run.
  std::uint64_t runs = 0;
  procedures::Write *write = nullptr;   // while a write runs
  procedures::Follow *follow = nullptr; // while following
  procedures::AlignUnprogrammed *align = nullptr; // while aligning
  // The speed the slot's encoder talks at: the server's, until a speed request changes it.
  std::int32_t speedSetting = 0;
  int bps = 9600;
  ConnectionId followOwner = 0;
  QJsonValue unfollowId = QJsonValue::Undefined;
  std::uint32_t lastPosition = 0;
  int readings = 0;
  bool gone = false; // its cable was pulled: no request finds it, and it goes once idle
  QJsonValue requestId = QJsonValue::Undefined; // the request running, until it is answered
  // A write or a speed change let finish by a release or SIGTERM. A write is asked to once:
  // asked again, it would end at once.
  bool finishing = false;
  // Releases waiting for what finishes: answered after it is.
  std::vector<std::pair<ConnectionId, QJsonValue>> releases;
};

namespace {

constexpr int kAlignWaitMs = 60'000;

QJsonValue keyOr(const QString &key, std::int64_t number) {
  return key.isEmpty() ? QJsonValue(static_cast<qint64>(number)) : QJsonValue(key);
}

QJsonValue valueJson(client::Value value, std::optional<std::int64_t> n) {
  if (!n) {
    return QJsonValue::Null;
  }
  switch (value) {
  case client::Value::DeviceType:
    return keyOr(deviceTypeKey(static_cast<std::int32_t>(*n)), *n);
  case client::Value::OutputCode: {
    const auto code = outputCodeFromWire(static_cast<std::int32_t>(*n));
    return keyOr(code ? outputCodeKey(*code) : QString(), *n);
  }
  case client::Value::Turns:
  case client::Value::FullScale:
    break;
  }
  return static_cast<qint64>(*n);
}

QString valueKey(client::Value value) {
  switch (value) {
  case client::Value::DeviceType:
    return QStringLiteral("device");
  case client::Value::OutputCode:
    return QStringLiteral("output_code");
  case client::Value::Turns:
    return QStringLiteral("turns");
  case client::Value::FullScale:
    break;
  }
  return QStringLiteral("full_scale");
}

// [{"key": "output_code", "wanted": "gray", "encoder": "binary"}, ...]
QJsonArray differencesJson(const std::vector<client::Difference> &differences) {
  QJsonArray list;
  for (const client::Difference &d : differences) {
    list.append(QJsonObject{{QStringLiteral("key"), valueKey(d.value)},
                            {QStringLiteral("wanted"), valueJson(d.value, d.wanted)},
                            {QStringLiteral("encoder"), valueJson(d.value, d.encoder)}});
  }
  return list;
}

// The speed table's entry of a bit rate, or why none.
std::optional<SpeedEntry> speedOfBps(qint64 bps, QString &why) {
  QStringList rates;
  for (const SpeedEntry &e : kSpeedTable) {
    if (bps == e.bps) {
      return e;
    }
    rates << QLatin1String(e.text);
  }
  why = QStringLiteral("bps %1: the speeds are %2").arg(bps).arg(rates.join(QStringLiteral(", ")));
  return std::nullopt;
}

// The one rendering of a reading: that of the event that tells it.
QJsonObject readingJson(const client::Reading &reading) {
  procedures::Event e;
  e.kind = procedures::Event::Kind::Read;
  e.reading = reading;
  return procedures::eventJson(e).value(QLatin1String("reading")).toObject();
}

} // namespace

Server::Server(ServerSettings settings, TimerFactory &timers)
    : settings_(std::move(settings)), timers_(timers), cables_(settings_.directory, timers) {
  clock_.start();
  for (const SlotDefinition &definition : settings_.slotDefinitions) {
    auto slot = std::make_unique<Slot>();
    slot->given = definition;
    slot->speedSetting = settings_.speedSetting;
    slot->bps = settings_.bps;
    slots_.push_back(std::move(slot));
    cables_.add(definition.name, definition.port);
  }
  cables_.onChanged = [this](const QString &name) { cableChanged(name); };
  if (settings_.cableSlots) {
    cables_.onPlugged = [this](const QString &name, const QString &port) {
      return cablePlugged(name, port);
    };
    cables_.onPulled = [this](const QString &name) { cablePulled(name); };
    cables_.followCables();
  }
  connect(&listener_, &QLocalServer::newConnection, this, &Server::accept);
  later_.setSingleShot(true);
  later_.setInterval(0);
  connect(&later_, &QTimer::timeout, this, [this] {
    // In order: what runs may defer more, for the next turn.
    for (auto &run : std::exchange(deferred_, {})) {
      run();
    }
  });
  cables_.start();
}

void Server::defer(std::function<void()> run) {
  deferred_.push_back(std::move(run));
  later_.start();
}

void Server::destroyLater(std::shared_ptr<void> doomed) {
  if (doomed) {
    defer([doomed = std::move(doomed)]() mutable { doomed.reset(); });
  }
}

Server::~Server() {
  // What waits to be destroyed goes in its order: a client before its port.
  for (auto &run : deferred_) {
    run = nullptr;
  }
  for (auto &[id, c] : connections_) {
    c->object()->disconnect(this);
    c->abort();
    delete c->object();
  }
  line_.reset(); // its stations use the slots' ports
  for (auto &slot : slots_) {
    slot->running.reset();
    closePort(*slot);
  }
  if (listener_.isListening()) {
    listener_.close();
  }
}

std::optional<QString> Server::listen() {
  const QString path = settings_.socketPath;
  const QString folder = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(folder)) {
    return QStringLiteral("cannot make the folder %1").arg(folder);
  }
  // Only this user may reach the folder, whoever made it.
  if (::chmod(QFile::encodeName(folder).constData(), S_IRWXU) != 0) {
    return QStringLiteral("cannot make %1 private (mode 0700)").arg(folder);
  }
  // A socket left by a server that ended without removing it; one still served is not taken.
  if (QFileInfo::exists(path)) {
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(200)) {
      return QStringLiteral("another server answers on %1").arg(path);
    }
    QLocalServer::removeServer(path);
  }
  listener_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!listener_.listen(path)) {
    return QStringLiteral("cannot listen on %1: %2").arg(path, listener_.errorString());
  }
  ::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR);
  return std::nullopt;
}

void Server::accept() {
  while (QLocalSocket *socket = listener_.nextPendingConnection()) {
    if (stopping_) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    const ConnectionId id = nextId_++;
    auto c = std::make_unique<Connection>();
    c->socket = socket;
    connect(socket, &QLocalSocket::readyRead, this, [this, id] { readFrom(id); });
    connect(socket, &QLocalSocket::disconnected, this,
            [this, id] { drop(id, QStringLiteral("disconnected")); });
    connections_.emplace(id, std::move(c));
  }
}

void Server::adopt(std::unique_ptr<QWebSocket> ws) {
  if (stopping_) {
    ws->abort();
    ws.release()->deleteLater();
    return;
  }
  const ConnectionId id = nextId_++;
  auto c = std::make_unique<Connection>();
  c->ws = ws.release();
  // A message is a request: the same limit as a line. Qt closes a connection that sends more.
  c->ws->setMaxAllowedIncomingMessageSize(static_cast<qint64>(kMaxLineBytes));
  c->ws->setMaxAllowedIncomingFrameSize(static_cast<qint64>(kMaxLineBytes));
  connect(c->ws, &QWebSocket::textMessageReceived, this,
          [this, id](const QString &message) { handle(id, message.toUtf8()); });
  connect(c->ws, &QWebSocket::binaryMessageReceived, this,
          [this, id](const QByteArray &message) { handle(id, message); });
  connect(c->ws, &QWebSocket::bytesWritten, this, [this, id](qint64 written) {
    if (auto it = connections_.find(id); it != connections_.end()) {
      it->second->wsUnsent = std::max<qint64>(0, it->second->wsUnsent - written);
    }
  });
  connect(c->ws, &QWebSocket::disconnected, this,
          [this, id] { drop(id, QStringLiteral("disconnected")); });
  connections_.emplace(id, std::move(c));
}

Server::Connection *Server::live(ConnectionId id) {
  const auto it = connections_.find(id);
  return it == connections_.end() || it->second->cut ? nullptr : it->second.get();
}

void Server::readFrom(ConnectionId id) {
  Connection *c = live(id);
  if (c == nullptr) {
    return;
  }
  const QByteArray bytes = c->socket->readAll();
  std::vector<std::string> lines;
  const bool whole = c->reader.feed(std::string_view(bytes.constData(), bytes.size()), lines);
  for (const std::string &line : lines) {
    if (live(id) == nullptr) {
      return; // dropped by what it sent, or for not reading
    }
    handle(id, QByteArray::fromStdString(line));
  }
  if (!whole && connections_.count(id)) {
    Connection &over = *connections_.at(id);
    over.write(errorLine(QJsonValue::Null, kInvalidRequest,
                                 QStringLiteral("a line over %1 bytes: connection closed")
                                     .arg(kMaxLineBytes),
                                 QJsonObject{{QStringLiteral("outcome"), QStringLiteral("bad_input")},
                                             {QStringLiteral("exit_code"),
                                              settings_.exitCode(procedures::refused(
                                                  procedures::Outcome::BadInput, {}))}}));
    over.flush();
    drop(id, QStringLiteral("a line over the limit"));
  }
}

void Server::drop(ConnectionId id, const QString &why) {
  auto it = connections_.find(id);
  if (it == connections_.end()) {
    return;
  }
  std::unique_ptr<Connection> c = std::move(it->second);
  connections_.erase(it);
  if (settings_.say && why != QLatin1String("disconnected")) {
    settings_.say(QStringLiteral("client %1 dropped: %2").arg(id).arg(why));
  }
  c->object()->disconnect(this);
  c->close();
  c->object()->deleteLater();
  for (auto &slot : slots_) {
    if (slot->owner == id) {
      release(*slot, QJsonValue::Undefined); // nothing can be answered now
    }
  }
}

void Server::send(ConnectionId id, const QByteArray &bytes) {
  Connection *live = this->live(id);
  if (live == nullptr) {
    return;
  }
  Connection &c = *live;
  // A client that does not read is let go before its answers fill the server. Dropped from the
  // loop: a send may come from inside a procedure's own event.
  if (static_cast<std::size_t>(c.unsent()) + static_cast<std::size_t>(bytes.size()) >
      settings_.maxUnreadBytes) {
    c.cut = true;
    c.object()->disconnect(this);
    c.abort();
    defer([this, id] { drop(id, QStringLiteral("it does not read its answers")); });
    return;
  }
  c.write(bytes);
}

void Server::answer(ConnectionId c, const QJsonValue &id, const QJsonValue &result) {
  if (!id.isUndefined()) {
    send(c, resultLine(id, result));
  }
}

void Server::answerError(ConnectionId c, const QJsonValue &id, int code, const QString &message,
                         const QJsonObject &data) {
  if (!id.isUndefined()) {
    send(c, errorLine(id, code, message, data));
  }
}

QJsonObject Server::failureData(const procedures::Failure &f) const {
  QJsonObject data{{QStringLiteral("outcome"), QLatin1String(procedures::outcomeName(f.outcome))},
                   {QStringLiteral("exit_code"), settings_.exitCode(f)}};
  if (!f.doing.isEmpty()) {
    data.insert(QStringLiteral("doing"), f.doing);
  }
  if (!f.detail.isEmpty()) {
    data.insert(QStringLiteral("detail"), f.detail);
  }
  if (f.request && f.request->status == client::Status::DeviceError) {
    data.insert(QStringLiteral("device_code"), f.request->deviceCode);
    data.insert(QStringLiteral("device_text"),
                QString::fromUtf8(deviceErrorText(f.request->deviceCode)));
  }
  if (f.deviceType) {
    data.insert(QStringLiteral("device"), keyOr(deviceTypeKey(*f.deviceType), *f.deviceType));
  }
  if (!f.differences.empty()) {
    data.insert(QStringLiteral("differences"), differencesJson(f.differences));
  }
  if (f.earlyEnd) {
    QJsonArray acked;
    for (const client::Value v : f.earlyEnd->acknowledged) {
      acked.append(valueKey(v));
    }
    data.insert(QStringLiteral("acknowledged"), acked);
    data.insert(QStringLiteral("in_flight"), f.earlyEnd->inFlight
                                                 ? QJsonValue(valueKey(*f.earlyEnd->inFlight))
                                                 : QJsonValue(QJsonValue::Null));
  }
  if (f.gone) {
    data.insert(QStringLiteral("gone"), true);
  }
  return data;
}

void Server::answerFailure(ConnectionId c, const QJsonValue &id, const procedures::Failure &f) {
  QString message = f.detail;
  if (f.request) {
    message = QStringLiteral("%1: %2").arg(f.doing, QString::fromStdString(client::outcomeText(
                                                        *f.request)));
  } else if (message.isEmpty()) {
    message = QLatin1String(procedures::outcomeName(f.outcome));
  }
  answerError(c, id, errorCode(f.outcome), message, failureData(f));
}

Server::Slot *Server::findSlot(const QString &name) {
  for (auto &slot : slots_) {
    if (slot->given.name == name && !slot->gone) {
      return slot.get();
    }
  }
  return nullptr;
}

void Server::handle(ConnectionId c, const QByteArray &line) {
  if (live(c) == nullptr || line.trimmed().isEmpty()) {
    return;
  }
  auto parsed = parseRequest(line);
  if (auto *rejected = std::get_if<Rejected>(&parsed)) {
    send(c, errorLine(rejected->id, rejected->code, rejected->message,
                      failureData(procedures::refused(procedures::Outcome::BadInput, {}))));
    return;
  }
  const Request &r = std::get<Request>(parsed);
  if (stopping_) {
    answerFailure(c, r.id,
                  procedures::refused(procedures::Outcome::Aborted,
                                      QStringLiteral("the server is stopping")));
    return;
  }
  if (r.method == QLatin1String("rpc.discover")) {
    answer(c, r.id, openRpcDocument(settings_.version));
    return;
  }
  if (r.method == QLatin1String("slots.list")) {
    QJsonArray list;
    for (const auto &slot : slots_) {
      if (!slot->gone) {
        list.append(slotEntry(*slot, c));
      }
    }
    answer(c, r.id, list);
    return;
  }
  if (r.method == QLatin1String("program.start")) {
    programStart(c, r.id, r.params);
    return;
  }
  if (r.method == QLatin1String("program.stop")) {
    programStop(c, r.id, r.params);
    return;
  }
  if (r.method == QLatin1String("program.serial")) {
    programSerial(c, r.id, r.params);
    return;
  }
  if (r.method == QLatin1String("program.status")) {
    answer(c, r.id, programStatus(c));
    return;
  }
  const QString name = r.params.value(QLatin1String("slot")).toString();
  Slot *slot = findSlot(name);
  if (!slot) {
    answerError(c, r.id, kInvalidParams, QStringLiteral("no slot \"%1\"").arg(name),
                failureData(procedures::refused(procedures::Outcome::BadInput, {})));
    return;
  }
  if (r.method == QLatin1String("slot.claim")) {
    claim(c, r.id, name, r.params.value(QLatin1String("rebind")).toBool(false));
    return;
  }
  if (slot->owner != c) {
    const bool other = slot->owner != 0;
    answerFailure(c, r.id,
                  procedures::refused(
                      other ? procedures::Outcome::Busy : procedures::Outcome::BadInput,
                      other ? QStringLiteral("slot %1 is claimed by another connection").arg(name)
                            : QStringLiteral("claim slot %1 first").arg(name)));
    return;
  }
  if (r.method == QLatin1String("slot.release")) {
    if (slot->doing == QLatin1String("program")) {
      answerFailure(c, r.id,
                    procedures::refused(procedures::Outcome::Busy,
                                        QStringLiteral("slot %1 is in the production run: "
                                                       "program.stop ends it")
                                            .arg(name)));
      return;
    }
    release(*slot, r.id);
    return;
  }
  runOnSlot(c, r.id, r.method, *slot, r.params);
}

void Server::claim(ConnectionId c, const QJsonValue &id, const QString &name, bool rebind) {
  Slot &slot = *findSlot(name);
  if (slot.owner != 0 && slot.owner != c) {
    answerFailure(c, id,
                  procedures::refused(procedures::Outcome::Busy,
                                      QStringLiteral("slot %1 is claimed by another connection")
                                          .arg(name)));
    return;
  }
  if (!slot.doing.isEmpty()) {
    // Its last holder went while a write finished: the encoder is not free yet.
    answerFailure(c, id,
                  procedures::refused(procedures::Outcome::Busy,
                                      QStringLiteral("slot %1 is finishing a %2")
                                          .arg(name, slot.doing)));
    return;
  }
  if (rebind) {
    cables_.rebind(name);
    if (slot.client) {
      dropPortLater(slot, true); // opened again, on the cable there now
    }
  }
  if (auto why = openPort(slot)) {
    answerFailure(c, id, procedures::refused(procedures::Outcome::LinkLost, *why));
    return;
  }
  slot.owner = c;
  answer(c, id, QJsonObject{{QStringLiteral("slot"), name}, {QStringLiteral("port"), slot.given.port}});
}

void Server::release(Slot &slot, const QJsonValue &id) {
  const ConnectionId owner = slot.owner;
  if (slot.follow) {
    slot.follow->stop(); // the follow request was answered at once; unfollow is not asked for
  } else if (slot.write || slot.doing == QLatin1String("speed")) {
    letFinish(slot);
  } else if (slot.running) {
    // Nothing is left half done: the request is ended, and answered before the release.
    ++slot.runs; // an answer still coming to it is nobody's
    const QString doing = std::exchange(slot.doing, {});
    const bool aligning = std::exchange(slot.align, nullptr) != nullptr;
    destroyLater(std::move(slot.running));
    answerFailure(owner, std::exchange(slot.requestId, QJsonValue::Undefined),
                  procedures::refused(procedures::Outcome::Aborted,
                                      QStringLiteral("slot %1 was released before its %2 ended")
                                          .arg(slot.given.name, doing)));
    if (aligning) {
      freeLine(slot);
    }
  }
  if (slot.finishing && !id.isUndefined()) {
    // Still the connection's until the write or speed change has ended and been answered.
    slot.releases.emplace_back(owner, id);
    return;
  }
  slot.owner = 0; // a dropped connection's at once; claims wait for what still finishes
  answer(owner, id, QJsonObject{{QStringLiteral("slot"), slot.given.name}});
  // Its run ends as program's does at Ctrl+C: writes under way finish, every wait ends.
  if (slot.doing == QLatin1String("program") && line_) {
    line_->stop(production::Station::StopMode::EndWaits);
  }
  checkStopped();
}

void Server::letFinish(Slot &slot) {
  // Half a configuration is worse than none: a write under way finishes with its read-back (one
  // not begun ends now, answered as aborted). A speed change's answer says which speed the
  // encoder talks at, and the port switches with it: it is waited for.
  if (!std::exchange(slot.finishing, true) && slot.write &&
      slot.write->stop() == procedures::Write::Stopping::NothingWritten) {
    freeLine(slot); // it may have been aligning
  }
}

void Server::freeLine(Slot &slot) {
  // An alignment on the wire holds the line until its answer, which may be minutes away: the
  // next request would wait for it. Nothing is half written by then; the late answer is passed
  // by.
  if (slot.client) {
    slot.client->abort();
  }
}

std::optional<QString> Server::openPort(Slot &slot) {
  if (slot.client) {
    return std::nullopt;
  }
  // The cable there is asked for again: it may have been swapped since the last look.
  const auto where = cables_.portToOpen(slot.given.name);
  if (const auto *refusal = std::get_if<SlotCables::Refusal>(&where)) {
    return refusal->why;
  }
  const QString &device = std::get<QString>(where);
  slot.port = settings_.makePort();
  slot.port->setPortName(device);
  slot.port->setSpeed(slot.speedSetting);
  try {
    slot.port->open();
  } catch (const PortError &e) {
    slot.port.reset();
    return QStringLiteral("%1: %2").arg(device, QString::fromStdString(e.what()));
  }
  slot.client = std::make_unique<client::Client>(*slot.port, timers_);
  slot.client->setTimeoutMs(settings_.timeoutMs);
  if (settings_.onFrame) {
    slot.client->onFrame = settings_.onFrame;
  }
  return std::nullopt;
}

void Server::closePort(Slot &slot) {
  slot.client.reset();
  if (slot.port) {
    slot.port->close();
    slot.port.reset();
  }
}

void Server::notifyEvent(ConnectionId c, const QString &slot, const procedures::Event &e) {
  QJsonObject params = procedures::eventJson(e);
  params.insert(QStringLiteral("slot"), slot);
  send(c, notificationLine(e.kind == procedures::Event::Kind::Position ? QStringLiteral("position")
                                                                       : QStringLiteral("event"),
                           params));
}

template <class P, class T>
void Server::run(ConnectionId c, const QJsonValue &id, Slot &slot, std::shared_ptr<P> procedure,
                 std::function<QJsonValue(const T &)> render) {
  slot.running = procedure;
  slot.requestId = id;
  const std::uint64_t run = ++slot.runs;
  const QString name = slot.given.name;
  if (!std::exchange(runQuietly_, false)) {
    procedure->listen([this, c, name](const procedures::Event &e) { notifyEvent(c, name, e); });
  }
  procedure->onFinished([this, c, id, &slot, render, run](const procedures::Result<T> &r) {
    if (run != slot.runs) {
      return; // ended and answered by a release
    }
    if (r.ok()) {
      answer(c, id, render(r.value()));
    } else {
      answerFailure(c, id, r.failure());
    }
    ended(slot, r.ok() ? nullptr : &r.failure());
  });
  procedure->start();
}

void Server::ended(Slot &slot, const procedures::Failure *failure) {
  slot.doing.clear();
  slot.write = nullptr;
  slot.follow = nullptr;
  slot.align = nullptr;
  slot.requestId = QJsonValue::Undefined;
  slot.finishing = false;
  destroyLater(std::move(slot.running));
  for (const auto &[c, id] : std::exchange(slot.releases, {})) {
    if (slot.owner == c) {
      slot.owner = 0;
    }
    answer(c, id, QJsonObject{{QStringLiteral("slot"), slot.given.name}});
  }
  if (failure && failure->outcome == procedures::Outcome::LinkLost) {
    // The port is gone; the next request opens it again. Not now: the client is still calling.
    dropPortLater(slot, false);
  }
  forgetIfGone(slot);
  checkStopped();
}

void Server::dropPortLater(Slot &slot, bool closeNow) {
  if (closeNow && slot.port) {
    slot.port->close(); // the device is free for the next open at once
  }
  std::shared_ptr<void> client(slot.client.release(), [](void *p) {
    delete static_cast<client::Client *>(p);
  });
  std::shared_ptr<void> port(slot.port.release(), [](void *p) {
    if (auto *serial = static_cast<SerialPort *>(p)) {
      serial->close();
      delete serial;
    }
  });
  destroyLater(std::move(client)); // the client goes before its port
  destroyLater(std::move(port));
}

QJsonObject Server::slotEntry(const Slot &slot, ConnectionId c) const {
  QJsonObject entry{
      {QStringLiteral("name"), slot.given.name},
      {QStringLiteral("port"), slot.given.port},
      {QStringLiteral("claimed"), slot.owner != 0},
      {QStringLiteral("mine"), slot.owner == c},
      {QStringLiteral("doing"),
       slot.doing.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(slot.doing)},
      {QStringLiteral("bps"), slot.bps},
  };
  const QJsonObject cable = cables_.json(slot.given.name);
  for (auto it = cable.begin(); it != cable.end(); ++it) {
    entry.insert(it.key(), it.value());
  }
  return entry;
}

void Server::tellEveryone(const QString &method, const Slot &slot, const QJsonObject &more) {
  for (const auto &[id, connection] : connections_) {
    if (connection->cut) {
      continue;
    }
    QJsonObject params = slotEntry(slot, id);
    params.insert(QStringLiteral("slot"), slot.given.name);
    for (auto it = more.begin(); it != more.end(); ++it) {
      params.insert(it.key(), it.value());
    }
    send(id, notificationLine(method, params));
  }
}

bool Server::cablePlugged(const QString &name, const QString &port) {
  if (stopping_) {
    return false;
  }
  auto made = std::make_unique<Slot>();
  made->given = {name, port};
  Slot &slot = *made;
  slots_.push_back(std::move(made));
  if (settings_.say) {
    settings_.say(QStringLiteral("cable plugged in at %1: slot %2").arg(port, name));
  }
  tellEveryone(QStringLiteral("slot.added"), slot);
  return true;
}

void Server::cablePulled(const QString &name) {
  const auto it = std::find_if(slots_.begin(), slots_.end(), [&name](const auto &slot) {
    return slot->given.name == name && !slot->gone;
  });
  if (it == slots_.end()) {
    return;
  }
  Slot &slot = **it;
  if (settings_.say) {
    settings_.say(QStringLiteral("cable of slot %1 pulled: the slot goes").arg(name));
  }
  // Its holder hears it first, while the slot still says it is theirs.
  tellEveryone(QStringLiteral("slot.removed"), slot);
  slot.gone = true;
  slot.owner = 0;
  // What runs on it ends by itself, as link lost or no answer, and is answered; following stops.
  if (slot.follow) {
    slot.follow->stop();
  }
  forgetIfGone(slot);
}

void Server::forgetIfGone(Slot &slot) {
  if (!slot.gone || !slot.doing.isEmpty()) {
    return;
  }
  // From the loop, after the procedure and client it ran are destroyed.
  defer([this, doomed = &slot] {
    const auto it = std::find_if(slots_.begin(), slots_.end(),
                                 [doomed](const auto &s) { return s.get() == doomed; });
    if (it == slots_.end() || !(*it)->doing.isEmpty()) {
      return;
    }
    closePort(**it);
    cables_.forget((*it)->given.name);
    slots_.erase(it);
  });
}

void Server::cableChanged(const QString &name) {
  Slot *slot = findSlot(name);
  const CableSighting *seen = cables_.sighting(name);
  if (!slot || !seen) {
    return;
  }
  if (settings_.say) {
    settings_.say(seen->said.isEmpty()
                      ? QStringLiteral("slot %1: its cable is plugged in at %2").arg(name, seen->at)
                      : seen->said);
  }
  // A port left open where the slot's cable is not any more is let go: the next request looks
  // again, and opens where the cable went, or is refused.
  if (slot->doing.isEmpty() && slot->client && slot->port &&
      (seen->refused() || slot->port->portName() != seen->device)) {
    dropPortLater(*slot, true);
  }
  tellEveryone(QStringLiteral("slot.cable"), *slot);
}

void Server::runOnSlot(ConnectionId c, const QJsonValue &id, const QString &method, Slot &slot,
                       const QJsonObject &params) {
  if (method == QLatin1String("unfollow")) {
    if (!slot.follow) {
      answer(c, id, QJsonObject{{QStringLiteral("readings"), 0}});
      return;
    }
    slot.unfollowId = id;
    slot.follow->stop();
    return;
  }
  if (!slot.doing.isEmpty()) {
    answerFailure(c, id,
                  procedures::refused(procedures::Outcome::Busy,
                                      QStringLiteral("slot %1 is busy with %2")
                                          .arg(slot.given.name, slot.doing)));
    return;
  }
  if (auto why = openPort(slot)) {
    answerFailure(c, id, procedures::refused(procedures::Outcome::LinkLost, *why));
    return;
  }
  client::Client &client = *slot.client;
  const int retries = settings_.retries;

  std::optional<Configuration> config;
  if (params.contains(QLatin1String("config"))) {
    const ParseResult parsed = parseParameterJson(
        QJsonDocument(params.value(QLatin1String("config")).toObject()).toJson());
    if (!parsed.ok()) {
      answerError(c, id, kInvalidParams, QStringLiteral("config: %1").arg(parsed.error),
                  failureData(procedures::refused(procedures::Outcome::BadInput, parsed.error)));
      return;
    }
    config = parsed.configuration;
  }

  QString restoring;
  if (method == QLatin1String("restore")) {
    restoring = params.value(QLatin1String("file")).toString();
    if (restoring.isEmpty() && settings_.newestBackup) {
      restoring = settings_.newestBackup();
    }
    const QString why =
        restoring.isEmpty() ? QStringLiteral("no backup in %1").arg(settings_.backupFolder)
                            : QString();
    const ParseResult file = why.isEmpty() ? readParameterFile(restoring) : ParseResult{};
    if (!why.isEmpty() || !file.ok()) {
      // A backup holds what the encoder held, rules broken or not; such a one cannot go back.
      const QString refusal =
          why.isEmpty() ? QStringLiteral("%1 cannot be written back: %2").arg(restoring, file.error)
                        : why;
      answerFailure(c, id, procedures::refused(procedures::Outcome::BadInput, refusal));
      return;
    }
    config = file.configuration;
  }

  std::optional<SpeedEntry> speed;
  int alignWaitS = 60;
  if (method == QLatin1String("speed") || method == QLatin1String("align")) {
    QString why;
    if (method == QLatin1String("speed")) {
      speed = speedOfBps(params.value(QLatin1String("bps")).toInteger(), why);
    } else {
      const qint64 wait = params.value(QLatin1String("wait")).toInteger(alignWaitS);
      alignWaitS = static_cast<int>(std::clamp<qint64>(wait, 1, 3600));
      if (wait != alignWaitS) {
        why = QStringLiteral("wait %1: give seconds from 1 to 3600").arg(wait);
      }
    }
    if (!why.isEmpty()) {
      answerError(c, id, kInvalidParams, why,
                  failureData(procedures::refused(procedures::Outcome::BadInput, why)));
      return;
    }
  }

  slot.doing = method;
  if (method == QLatin1String("identify")) {
    run<procedures::Identify, procedures::Identity>(
        c, id, slot, std::make_shared<procedures::Identify>(client, retries),
        [](const procedures::Identity &i) -> QJsonValue {
          return QJsonObject{{QStringLiteral("device"), keyOr(deviceTypeKey(i.deviceType), i.deviceType)},
                             {QStringLiteral("device_type"), i.deviceType},
                             {QStringLiteral("programmed"), i.programmed == 1}};
        });
  } else if (method == QLatin1String("read")) {
    run<procedures::Read, client::Reading>(
        c, id, slot, std::make_shared<procedures::Read>(client, retries),
        [](const client::Reading &r) -> QJsonValue { return readingJson(r); });
  } else if (method == QLatin1String("diff")) {
    run<procedures::Diff, procedures::Comparison>(
        c, id, slot, std::make_shared<procedures::Diff>(client, *config, retries),
        [](const procedures::Comparison &cmp) -> QJsonValue {
          return QJsonObject{{QStringLiteral("equal"), cmp.differences.empty()},
                             {QStringLiteral("differences"), differencesJson(cmp.differences)},
                             {QStringLiteral("encoder"), readingJson(cmp.reading)}};
        });
  } else if (method == QLatin1String("write") || method == QLatin1String("restore")) {
    procedures::WriteSettings s;
    s.file = *config;
    s.verify = params.value(QLatin1String("verify")).toBool(true) ? client::Verify::ReadBack
                                                                   : client::Verify::Skip;
    s.dryRun = params.value(QLatin1String("dry_run")).toBool(false);
    s.noBackup = !params.value(QLatin1String("backup")).toBool(true);
    s.align = params.value(QLatin1String("align")).toBool(true);
    s.retries = retries;
    s.alignment.timeoutMs = kAlignWaitMs;
    s.alignment.nowMs = [this] { return clock_.elapsed(); };
    s.keepBackup = restoring.isEmpty() ? settings_.keepBackup : settings_.keepRestoreBackup;
    const bool dryRun = s.dryRun;
    auto write = std::make_shared<procedures::Write>(client, timers_, std::move(s));
    slot.write = write.get();
    run<procedures::Write, procedures::WriteDone>(
        c, id, slot, write, [dryRun, restoring](const procedures::WriteDone &d) -> QJsonValue {
          QJsonObject o{{QStringLiteral("written"), !dryRun},
                        {QStringLiteral("verified"), d.verified},
                        {QStringLiteral("aligned"), d.aligned},
                        {QStringLiteral("backup"), d.backup.isEmpty()
                                                       ? QJsonValue(QJsonValue::Null)
                                                       : QJsonValue(d.backup)}};
          if (dryRun) {
            o.insert(QStringLiteral("would_change"), differencesJson(d.wouldChange));
          }
          if (!restoring.isEmpty()) {
            o.insert(QStringLiteral("restored"), restoring);
          }
          return o;
        });
  } else if (method == QLatin1String("align")) {
    procedures::AlignSettings s;
    s.timeoutMs = alignWaitS * 1000;
    s.nowMs = [this] { return clock_.elapsed(); };
    auto align = std::make_shared<procedures::AlignUnprogrammed>(client, timers_, s, retries);
    slot.align = align.get();
    run<procedures::AlignUnprogrammed, procedures::Alignment>(
        c, id, slot, align, [](const procedures::Alignment &a) -> QJsonValue {
          return QJsonObject{{QStringLiteral("aligned"), true},
                             {QStringLiteral("ms"), static_cast<qint64>(a.ms)}};
        });
  } else if (method == QLatin1String("speed")) {
    // The slot keeps the new speed: its port reopens at it, and its encoder talks at it.
    run<procedures::ChangeSpeed, procedures::SpeedChanged>(
        c, id, slot, std::make_shared<procedures::ChangeSpeed>(client, *slot.port, *speed),
        [&slot](const procedures::SpeedChanged &changed) -> QJsonValue {
          slot.speedSetting = changed.setting;
          slot.bps = changed.bps;
          return QJsonObject{{QStringLiteral("speed"), changed.bps}};
        });
  } else if (method == QLatin1String("position")) {
    procedures::FollowSettings s;
    s.retries = retries;
    s.nowNs = [this] { return clock_.nsecsElapsed(); };
    auto follow = std::make_shared<procedures::Follow>(client, timers_, s);
    follow->listen([&slot](const procedures::Event &e) { slot.lastPosition = e.position; });
    // The answer carries the reading: no notification besides.
    runQuietly_ = true;
    run<procedures::Follow, procedures::Readings>(
        c, id, slot, follow, [&slot](const procedures::Readings &) -> QJsonValue {
          return QJsonObject{{QStringLiteral("position"), static_cast<qint64>(slot.lastPosition)}};
        });
  } else if (method == QLatin1String("follow")) {
    const int minimum = minCyclePeriodFor(slot.bps).value_or(10);
    const qint64 period =
        params.value(QLatin1String("period_ms")).toInteger(minimum);
    if (period < minimum || period > 3'600'000) {
      slot.doing.clear();
      const QString why = QStringLiteral("period_ms %1: the link allows %2 to 3600000 ms at %3 bit/s")
                              .arg(period)
                              .arg(minimum)
                              .arg(slot.bps);
      answerError(c, id, kInvalidParams, why,
                  failureData(procedures::refused(procedures::Outcome::BadInput, why)));
      return;
    }
    procedures::FollowSettings s;
    s.follow = true;
    s.periodMs = static_cast<int>(period);
    s.retries = retries;
    s.nowNs = [this] { return clock_.nsecsElapsed(); };
    auto follow = std::make_shared<procedures::Follow>(client, timers_, s);
    slot.follow = follow.get();
    slot.unfollowId = QJsonValue::Undefined;
    // The request is answered at once; the readings come as notifications, and the end of them
    // answers unfollow, or is told as a notification when the link ends them.
    answer(c, id, QJsonObject{{QStringLiteral("slot"), slot.given.name},
                              {QStringLiteral("period_ms"), period}});
    const QString name = slot.given.name;
    slot.running = follow;
    ++slot.runs;
    follow->listen([this, c, name](const procedures::Event &e) { notifyEvent(c, name, e); });
    follow->onFinished([this, c, name, &slot](const procedures::Result<procedures::Readings> &r) {
      QJsonObject end{{QStringLiteral("slot"), name}};
      if (r.ok()) {
        end.insert(QStringLiteral("readings"), r.value().count);
        answer(c, std::exchange(slot.unfollowId, QJsonValue::Undefined), end);
        ended(slot, nullptr);
        return;
      }
      // The link ended the readings: told as a notification, since no request waits for it.
      end.insert(QStringLiteral("error"), failureData(r.failure()));
      send(c, notificationLine(QStringLiteral("follow.ended"), end));
      answer(c, std::exchange(slot.unfollowId, QJsonValue::Undefined), end);
      ended(slot, &r.failure());
    });
    follow->start();
  }
}

void Server::stop(std::function<void()> done) {
  if (stopping_) {
    // Asked twice: writes end now, their early end said to their clients.
    for (auto &slot : slots_) {
      if (slot->write) {
        (void)slot->write->stop();
      }
      if (slot->client) {
        slot->client->abort();
      }
    }
    if (line_) {
      line_->stop(production::Station::StopMode::Now);
    }
    return;
  }
  stopping_ = true;
  stopped_ = std::move(done);
  listener_.close();
  cables_.stop();
  for (auto &slot : slots_) {
    if (slot->write) {
      letFinish(*slot);
    }
    if (slot->follow) {
      slot->follow->stop();
    }
    if (slot->align) {
      slot->align->stop();
    }
  }
  if (line_) {
    line_->stop(production::Station::StopMode::EndWaits);
  }
  checkStopped();
}

void Server::checkStopped() {
  if (!stopping_ || !stopped_) {
    return;
  }
  for (const auto &slot : slots_) {
    if (!slot->doing.isEmpty()) {
      return;
    }
  }
  for (auto &[id, c] : connections_) {
    c->flush();
  }
  // Told from the loop: the last answer is sent first.
  defer([done = std::exchange(stopped_, nullptr)] { done(); });
}

void Server::programStart(ConnectionId c, const QJsonValue &id, const QJsonObject &params) {
  const auto invalid = [&](const QString &why) {
    answerError(c, id, kInvalidParams, why,
                failureData(procedures::refused(procedures::Outcome::BadInput, why)));
  };
  const auto busy = [&](const QString &why) {
    answerFailure(c, id, procedures::refused(procedures::Outcome::Busy, why));
  };
  if (line_) {
    busy(QStringLiteral("a production run is under way (program.stop ends it)"));
    return;
  }
  std::vector<Slot *> chosen;
  for (const auto &v : params.value(QLatin1String("slots")).toArray()) {
    const QString name = v.toString();
    Slot *slot = findSlot(name);
    if (!slot) {
      invalid(QStringLiteral("no slot \"%1\"").arg(name));
      return;
    }
    if (std::find(chosen.begin(), chosen.end(), slot) != chosen.end()) {
      invalid(QStringLiteral("slots: %1 is given twice").arg(name));
      return;
    }
    chosen.push_back(slot);
  }
  if (chosen.empty()) {
    invalid(QStringLiteral("slots: give at least one"));
    return;
  }
  for (const Slot *slot : chosen) {
    if (slot->owner != 0 && slot->owner != c) {
      busy(QStringLiteral("slot %1 is claimed by another connection").arg(slot->given.name));
      return;
    }
    if (!slot->doing.isEmpty()) {
      busy(QStringLiteral("slot %1 is busy with %2").arg(slot->given.name, slot->doing));
      return;
    }
  }
  auto plan = linePlan(params, LineDefaults{settings_.version, settings_.timeoutMs});
  if (const auto *why = std::get_if<QString>(&plan)) {
    invalid(*why);
    return;
  }
  for (Slot *slot : chosen) {
    if (auto why = openPort(*slot)) {
      answerFailure(c, id, procedures::refused(procedures::Outcome::LinkLost, *why));
      return;
    }
  }
  // The slots are the run's from now on, for this connection.
  std::vector<ProgramLine::StationPort> stations;
  for (Slot *slot : chosen) {
    lineSlots_.push_back({slot->given.name, slot->owner == c});
    slot->owner = c;
    slot->doing = QStringLiteral("program");
    slot->client.reset(); // the station talks through a client of its own
    // A station reopening a lost network port must not hold the loop the others share.
    slot->port->setOpenWithoutWaiting(true);
    // The records say which cable programmed each unit, as program's do.
    stations.push_back({slot->given.name, slot->port.get(), cables_.cableSerial(slot->given.name)});
  }
  lineOwner_ = c;
  lineStartId_ = id;
  line_ = std::make_shared<ProgramLine>(
      std::get<LinePlan>(std::move(plan)), timers_,
      [this, c](const QString &method, const QJsonObject &p) {
        send(c, notificationLine(method, p));
      },
      [this] { return clock_.elapsed(); });
  line_->onFinished = [this](production::RunResult) { lineEnded(std::nullopt); };
  const std::weak_ptr<ProgramLine> weak = line_;
  line_->open(settings_.openRecords, [this, weak, stations](const QString &error) {
    const auto line = weak.lock();
    if (!line || line != line_) {
      return;
    }
    if (!error.isEmpty()) {
      lineEnded(procedures::refused(procedures::Outcome::LinkLost, error));
      return;
    }
    if (line->stopped()) {
      lineEnded(procedures::refused(procedures::Outcome::Aborted,
                                    QStringLiteral("stopped before the stations started")));
      return;
    }
    line->addStations(stations);
    answer(lineOwner_, std::exchange(lineStartId_, QJsonValue::Undefined), line->startedJson());
    line->start();
  });
}

void Server::lineEnded(std::optional<procedures::Failure> failure) {
  // Told from inside the run or its records' opening: the run goes from the loop.
  defer([this, failure = std::move(failure)] {
    if (!line_) {
      return;
    }
    std::shared_ptr<ProgramLine> line = std::move(line_);
    const ConnectionId owner = std::exchange(lineOwner_, 0);
    lastLine_ = line->status();
    lastLine_.insert(QStringLiteral("state"), QStringLiteral("ended")); // also when it never began
    if (line->result()) {
      lastLine_.insert(QStringLiteral("exit_code"), settings_.runExitCode(*line->result()));
    }
    if (failure) {
      lastLine_.insert(QStringLiteral("error"), failure->detail);
    }
    // The stations go before the ports they use (from the loop: nothing of the run is under
    // way); the next request on a slot opens its port again.
    line.reset();
    for (const LineSlot &given : std::exchange(lineSlots_, {})) {
      Slot &slot = *findSlot(given.name);
      closePort(slot);
      slot.doing.clear();
      if (!given.claimedBefore && slot.owner == owner) {
        slot.owner = 0;
      }
    }
    if (failure) {
      answerFailure(owner, std::exchange(lineStartId_, QJsonValue::Undefined), *failure);
    } else {
      send(owner, notificationLine(QStringLiteral("program.ended"), lastLine_));
    }
    for (const auto &[c, id] : std::exchange(lineStopIds_, {})) {
      answer(c, id, lastLine_);
    }
    checkStopped();
  });
}

void Server::programStop(ConnectionId c, const QJsonValue &id, const QJsonObject &params) {
  const QString name = params.value(QLatin1String("mode")).toString(QStringLiteral("end_waits"));
  const auto mode = stopModeFromName(name);
  if (!mode) {
    const QString why =
        QStringLiteral("mode \"%1\": give after_attempt, end_waits or now").arg(name);
    answerError(c, id, kInvalidParams, why,
                failureData(procedures::refused(procedures::Outcome::BadInput, why)));
    return;
  }
  if (!line_) {
    answerFailure(c, id,
                  procedures::refused(procedures::Outcome::BadInput,
                                      QStringLiteral("no production run is under way")));
    return;
  }
  if (lineOwner_ != c) {
    answerFailure(c, id,
                  procedures::refused(procedures::Outcome::Busy,
                                      QStringLiteral("the production run is another "
                                                     "connection's")));
    return;
  }
  lineStopIds_.emplace_back(c, id);
  line_->stop(*mode);
}

void Server::programSerial(ConnectionId c, const QJsonValue &id, const QJsonObject &params) {
  const auto refuse = [&](procedures::Outcome outcome, const QString &why) {
    answerFailure(c, id, procedures::refused(outcome, why));
  };
  if (!line_ || !line_->started()) {
    refuse(procedures::Outcome::BadInput, QStringLiteral("no production run is under way"));
    return;
  }
  if (lineOwner_ != c) {
    refuse(procedures::Outcome::Busy, QStringLiteral("the production run is another "
                                                     "connection's"));
    return;
  }
  if (!line_->asksSerials()) {
    refuse(procedures::Outcome::BadInput,
           QStringLiteral("the run was started without ask_serial: it takes no serial number"));
    return;
  }
  const production::SerialLine line =
      production::serialFromLine(params.value(QLatin1String("serial")).toString().toUtf8());
  const QString why = !line.refused.isEmpty() ? QStringLiteral("serial: %1").arg(line.refused)
                      : line.serial.isEmpty() ? QStringLiteral("serial: give one")
                                              : QString();
  if (!why.isEmpty()) {
    answerError(c, id, kInvalidParams, why,
                failureData(procedures::refused(procedures::Outcome::BadInput, why)));
    return;
  }
  (void)line_->serial(line.serial);
  answer(c, id, QJsonObject{{QStringLiteral("serial"), line.serial}});
}

QJsonObject Server::programStatus(ConnectionId c) const {
  if (!line_) {
    return lastLine_.isEmpty() ? QJsonObject{{QStringLiteral("state"), QStringLiteral("none")}}
                               : lastLine_;
  }
  QJsonObject status = line_->status();
  status.insert(QStringLiteral("mine"), lineOwner_ == c);
  return status;
}

} // namespace ssi::server
