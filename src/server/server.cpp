#include "server.h"

#include "line_reader.h"
#include "rpc.h"

#include "client/client.h"
#include "config/parameter_file.h"
#include "platform/errors.h"
#include "procedures/follow.h"
#include "procedures/identify.h"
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
  // Counts the procedures started, so that one let go (its connection went) and ending late
  // does not end the next one's run.
  std::uint64_t runs = 0;
  procedures::Write *write = nullptr;   // while a write runs
  procedures::Follow *follow = nullptr; // while following
  ConnectionId followOwner = 0;
  QJsonValue unfollowId = QJsonValue::Undefined;
  std::uint32_t lastPosition = 0;
  int readings = 0;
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

// The one rendering of a reading: that of the event that tells it.
QJsonObject readingJson(const client::Reading &reading) {
  procedures::Event e;
  e.kind = procedures::Event::Kind::Read;
  e.reading = reading;
  return procedures::eventJson(e).value(QLatin1String("reading")).toObject();
}

} // namespace

Server::Server(ServerSettings settings, TimerFactory &timers)
    : settings_(std::move(settings)), timers_(timers) {
  clock_.start();
  for (const SlotDefinition &definition : settings_.slotDefinitions) {
    auto slot = std::make_unique<Slot>();
    slot->given = definition;
    slots_.push_back(std::move(slot));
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

void Server::readFrom(ConnectionId id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) {
    return;
  }
  Connection &c = *it->second;
  if (c.cut) {
    return;
  }
  const QByteArray bytes = c.socket->readAll();
  std::vector<std::string> lines;
  const bool whole = c.reader.feed(std::string_view(bytes.constData(), bytes.size()), lines);
  for (const std::string &line : lines) {
    const auto still = connections_.find(id);
    if (still == connections_.end() || still->second->cut) {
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
      release(*slot);
    }
  }
}

void Server::send(ConnectionId id, const QByteArray &bytes) {
  auto it = connections_.find(id);
  if (it == connections_.end()) {
    return;
  }
  Connection &c = *it->second;
  if (c.cut) {
    return;
  }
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
    if (slot->given.name == name) {
      return slot.get();
    }
  }
  return nullptr;
}

void Server::handle(ConnectionId c, const QByteArray &line) {
  if (const auto it = connections_.find(c);
      it == connections_.end() || it->second->cut || line.trimmed().isEmpty()) {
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
      list.append(QJsonObject{
          {QStringLiteral("name"), slot->given.name},
          {QStringLiteral("port"), slot->given.port},
          {QStringLiteral("claimed"), slot->owner != 0},
          {QStringLiteral("mine"), slot->owner == c},
          {QStringLiteral("doing"),
           slot->doing.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(slot->doing)},
      });
    }
    answer(c, r.id, list);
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
    claim(c, r.id, name);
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
    release(*slot);
    answer(c, r.id, QJsonObject{{QStringLiteral("slot"), name}});
    return;
  }
  runOnSlot(c, r.id, r.method, *slot, r.params);
}

void Server::claim(ConnectionId c, const QJsonValue &id, const QString &name) {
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
  if (auto why = openPort(slot)) {
    answerFailure(c, id, procedures::refused(procedures::Outcome::LinkLost, *why));
    return;
  }
  slot.owner = c;
  answer(c, id, QJsonObject{{QStringLiteral("slot"), name}, {QStringLiteral("port"), slot.given.port}});
}

void Server::release(Slot &slot) {
  slot.owner = 0;
  // Half a configuration is worse than none: a write under way finishes with its read-back.
  if (slot.write) {
    (void)slot.write->stop();
  }
  if (slot.follow) {
    slot.follow->stop();
  } else if (!slot.write && slot.running) {
    slot.doing.clear();
    destroyLater(std::move(slot.running));
  }
  checkStopped();
}

std::optional<QString> Server::openPort(Slot &slot) {
  if (slot.client) {
    return std::nullopt;
  }
  slot.port = settings_.makePort();
  slot.port->setPortName(slot.given.port);
  slot.port->setSpeed(settings_.speedSetting);
  try {
    slot.port->open();
  } catch (const PortError &e) {
    slot.port.reset();
    return QStringLiteral("%1: %2").arg(slot.given.port, QString::fromStdString(e.what()));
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
  const std::uint64_t run = ++slot.runs;
  const QString name = slot.given.name;
  if (!std::exchange(runQuietly_, false)) {
    procedure->listen([this, c, name](const procedures::Event &e) { notifyEvent(c, name, e); });
  }
  procedure->onFinished([this, c, id, &slot, render, run](const procedures::Result<T> &r) {
    if (r.ok()) {
      answer(c, id, render(r.value()));
    } else {
      answerFailure(c, id, r.failure());
    }
    if (run == slot.runs) {
      ended(slot, r.ok() ? nullptr : &r.failure());
    }
  });
  procedure->start();
}

void Server::ended(Slot &slot, const procedures::Failure *failure) {
  slot.doing.clear();
  slot.write = nullptr;
  slot.follow = nullptr;
  destroyLater(std::move(slot.running));
  if (failure && failure->outcome == procedures::Outcome::LinkLost) {
    // The port is gone; the next request opens it again. Not now: the client is still calling.
    std::shared_ptr<void> client(slot.client.release(), [](void *p) {
      delete static_cast<client::Client *>(p);
    });
    std::shared_ptr<void> port(slot.port.release(), [](void *p) {
      auto *serial = static_cast<SerialPort *>(p);
      serial->close();
      delete serial;
    });
    destroyLater(std::move(client)); // the client goes before its port
    destroyLater(std::move(port));
  }
  checkStopped();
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
    const int minimum = minCyclePeriodFor(settings_.bps).value_or(10);
    const qint64 period =
        params.value(QLatin1String("period_ms")).toInteger(minimum);
    if (period < minimum || period > 3'600'000) {
      slot.doing.clear();
      const QString why = QStringLiteral("period_ms %1: the link allows %2 to 3600000 ms at %3 bit/s")
                              .arg(period)
                              .arg(minimum)
                              .arg(settings_.bps);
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
    return;
  }
  stopping_ = true;
  stopped_ = std::move(done);
  listener_.close();
  for (auto &slot : slots_) {
    if (slot->write) {
      (void)slot->write->stop();
    }
    if (slot->follow) {
      slot->follow->stop();
    }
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

} // namespace ssi::server
