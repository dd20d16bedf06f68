// ssi-cli serve: a long-lived process that owns its cables as named slots and runs the procedures
// on them for clients of a Unix socket, in JSON-RPC 2.0, one message a line. Everything runs on
// the one event loop: a slot runs one procedure at a time, any number of slots run at once, and
// no client can hold up another.
#pragma once

#include "platform/port_directory.h"
#include "platform/port_factory.h"
#include "platform/timer.h"
#include "procedures/write.h"
#include "production/line_setup.h"
#include "slot_cables.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QWebSocket;

namespace ssi::server {

class ProgramLine;

struct SlotDefinition {
  QString name;
  // A device, rfc2217:// and socket:// as the command line takes them, or usb-serial:SERIAL.
  QString port;
};

struct ServerSettings {
  QString socketPath;
  std::vector<SlotDefinition> slotDefinitions;
  // Where the cables are found and told apart; none: every port is opened as given.
  PortDirectory *directory = nullptr;
  // Each programming cable plugged in is a slot, named by its place (with no slotDefinitions).
  bool cableSlots = false;
  std::int32_t speedSetting = 0; // the port setting of the speed the encoders talk at
  int bps = 9600;
  int timeoutMs = 1000;
  int retries = 2;
  PortFactory makePort;
  procedures::BackupKeeper keepBackup;        // before a write
  procedures::BackupKeeper keepRestoreBackup; // before a restore
  // The newest backup a write kept, empty when there is none, and the folder they are in.
  std::function<QString()> newestBackup;
  QString backupFolder;
  // The exit status ssi-cli would give for a failure: the command line's one mapping.
  std::function<int(const procedures::Failure &)> exitCode;
  // The exit status `ssi-cli program` would give for a run's end.
  std::function<int(production::RunResult)> runExitCode;
  // Where program.start's records go; none: the record journal, as program keeps it.
  production::RecordOpener openRecords;
  QString version;
  // A client that lets this much of its answers wait unread is dropped.
  std::size_t maxUnreadBytes = std::size_t{4} << 20;
  std::function<void(const QString &)> say; // a message for people (standard error)
  // Every frame of every slot, for the frame log.
  std::function<void(client::Direction, const std::uint8_t *, std::size_t)> onFrame;
};

class Server final : public QObject {
public:
  Server(ServerSettings settings, TimerFactory &timers);
  ~Server() override;
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Makes the socket's folder (0700) and listens (0600); why not otherwise.
  [[nodiscard]] std::optional<QString> listen();

  // A client of the WebSocket, its token already checked: one message a request.
  void adopt(std::unique_ptr<QWebSocket> ws);

  // Stops taking connections and requests; writes under way finish with their read-back, the
  // rest is stopped, and `done` runs once nothing is under way. Asked again: stops at once.
  void stop(std::function<void()> done);

private:
  struct Connection;
  struct Slot;
  using ConnectionId = std::uint64_t;

  void accept();
  void readFrom(ConnectionId id);
  void drop(ConnectionId id, const QString &why);
  void handle(ConnectionId id, const QByteArray &line);
  // The connection while it is there and not being let go; nullptr otherwise.
  [[nodiscard]] Connection *live(ConnectionId id);
  void send(ConnectionId id, const QByteArray &bytes);
  void answer(ConnectionId c, const QJsonValue &id, const QJsonValue &result);
  void answerError(ConnectionId c, const QJsonValue &id, int code, const QString &message,
                   const QJsonObject &data = {});
  void answerFailure(ConnectionId c, const QJsonValue &id, const procedures::Failure &f);
  [[nodiscard]] QJsonObject failureData(const procedures::Failure &f) const;

  void claim(ConnectionId c, const QJsonValue &id, const QString &name, bool rebind);
  // The slot goes back (id: the release to answer, none when the connection went). What runs on
  // it ends and is answered first; a write or speed change finishes before the release is
  // answered.
  void release(Slot &slot, const QJsonValue &id);
  void letFinish(Slot &slot);
  // Ends what is on the slot's line: for a procedure ended with nothing written.
  void freeLine(Slot &slot);
  void runOnSlot(ConnectionId c, const QJsonValue &id, const QString &method, Slot &slot,
                 const QJsonObject &params);
  [[nodiscard]] std::optional<QString> openPort(Slot &slot);
  void closePort(Slot &slot);
  // Runs a procedure on the slot; `render` turns its value into the answer.
  template <class P, class T>
  void run(ConnectionId c, const QJsonValue &id, Slot &slot, std::shared_ptr<P> procedure,
           std::function<QJsonValue(const T &)> render);
  void ended(Slot &slot, const procedures::Failure *failure);
  void notifyEvent(ConnectionId c, const QString &slot, const procedures::Event &e);
  void checkStopped();

  // The production line: one run at a time, on slots it holds for its connection.
  void programStart(ConnectionId c, const QJsonValue &id, const QJsonObject &params);
  void programStop(ConnectionId c, const QJsonValue &id, const QJsonObject &params);
  void programSerial(ConnectionId c, const QJsonValue &id, const QJsonObject &params);
  [[nodiscard]] QJsonObject programStatus(ConnectionId c) const;
  // The run has ended, or never started (why in failure): its slots come back, from the loop.
  void lineEnded(std::optional<procedures::Failure> failure);
  [[nodiscard]] Slot *findSlot(const QString &name);
  // The slots' cables: what slots.list says of a slot, and what each connection is told.
  [[nodiscard]] QJsonObject slotEntry(const Slot &slot, ConnectionId c) const;
  void tellEveryone(const QString &method, const Slot &slot, const QJsonObject &more = {});
  bool cablePlugged(const QString &name, const QString &port);
  void cablePulled(const QString &name);
  void cableChanged(const QString &name);
  // The port is let go; the client goes first, after what is under way now. closeNow frees the
  // device at once, for a slot on which nothing runs.
  void dropPortLater(Slot &slot, bool closeNow);
  // A slot whose cable was pulled goes once nothing runs on it.
  void forgetIfGone(Slot &slot);
  // Runs from the event loop, after what is under way now: what ends inside its own callback is
  // not destroyed under it.
  void defer(std::function<void()> run);
  void destroyLater(std::shared_ptr<void> doomed);

  ServerSettings settings_;
  TimerFactory &timers_;
  SlotCables cables_;
  QLocalServer listener_;
  QElapsedTimer clock_;
  std::map<ConnectionId, std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Slot>> slots_;
  ConnectionId nextId_ = 1;
  bool stopping_ = false;
  bool runQuietly_ = false; // the next run() tells its events to nobody
  std::function<void()> stopped_;
  QTimer later_;
  std::vector<std::function<void()>> deferred_;

  struct LineSlot {
    QString name;
    bool claimedBefore = false; // this connection's before the run: still its own after
  };
  std::shared_ptr<ProgramLine> line_;
  ConnectionId lineOwner_ = 0;
  std::vector<LineSlot> lineSlots_;
  QJsonValue lineStartId_ = QJsonValue::Undefined; // program.start, answered once the run starts
  std::vector<std::pair<ConnectionId, QJsonValue>> lineStopIds_; // answered once it has ended
  QJsonObject lastLine_; // the status of the run that ended last
};

} // namespace ssi::server
