/*
 * Turns the bytes of one message into a checked request or into the error to answer, and builds
 * the lines that go back. parseRequest checks syntax, id, version, method and params in that
 * order, because the row that findMethod returns is what checkParams needs. openRpcDocument
 * renders the same rows for clients, so what is described and what is accepted change together.
 * The tables are constant and no call leaves state behind. Limits on values and rules between
 * params are left to the code that carries out the method.
 */
#include "rpc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <array>
#include <cmath>

namespace ssi::server {
namespace {

constexpr ParamRow kSlot{"slot", "string", true,
                         "the slot's name, as given by --slot or as slots.list says"};

// MethodRow keeps only a span of such an array, not a copy. The arrays therefore need static
// storage, as here: a span of a temporary list would dangle.
const std::array kSlotOnly{kSlot};
// The array's type is deduced from its elements, so each row has to be written as ParamRow{...}.
// Bare braces would not compile.
const std::array kClaimParams{
    kSlot, ParamRow{"rebind", "boolean", false,
                    "binds the slot to the cable now in its place, or where its USB serial "
                    "number is now (default false: another cable is refused)"}};
// Only the fact that config is an object is checked from this row. Its contents are parsed when
// the method runs, and refused there.
const std::array kDiffParams{
    kSlot, ParamRow{"config", "object", true, "the configuration, as in a parameter file"}};
// The defaults named in these summaries are text only. The server applies them where it reads the
// params, verify with toBool(true) and dry_run with toBool(false), so a changed default has to be
// changed in both places.
const std::array kWriteParams{
    kSlot,
    ParamRow{"config", "object", true, "the configuration, as in a parameter file"},
    ParamRow{"verify", "boolean", false,
             "reads the configuration back and compares (default "
             "true)"},
    ParamRow{"dry_run", "boolean", false, "only says what would change (default false)"},
    ParamRow{"backup", "boolean", false,
             "keeps what the encoder held first, as ssi-cli write does (default true)"},
    ParamRow{"align", "boolean", false,
             "aligns an unprogrammed multiturn encoder first (default true)"},
};
// verify and dry_run are missing here, so a restore that names them is refused as having an
// unknown param. The server shares the code of write and falls back to its defaults: a restore is
// read back and is never a dry run.
const std::array kRestoreParams{
    kSlot,
    ParamRow{"file", "string", false,
             "the parameter file to write back (default: the newest backup a write kept)"},
    ParamRow{"backup", "boolean", false, "keeps what the encoder held first (default true)"},
    ParamRow{"align", "boolean", false,
             "aligns an unprogrammed multiturn encoder first (default true)"},
};
// The range is not enforced by the row: a wait of 0 is a whole number and passes here, then the
// server refuses it as outside 1 to 3600.
const std::array kAlignParams{
    kSlot, ParamRow{"wait", "integer", false,
                    "the longest the alignment may take, in seconds (1 to 3600, default 60)"}};
// The list of speeds is repeated as text. What is accepted comes from kSpeedTable, so the two must
// be kept in step.
const std::array kSpeedParams{
    kSlot, ParamRow{"bps", "integer", true,
                    "the new speed in bit/s: 1200, 2400, 4800, 9600, 19200, 38400, 57600 or "
                    "115200"}};
// A row cannot say that rework needs ask_serial or that serial_from excludes it. linePlan checks
// those, and programStart refuses an empty or repeated slot.
const std::array kProgramStartParams{
    ParamRow{"slots", "array", true,
             "the slots to program on, one station each, named after its slot; each free or "
             "this connection's"},
    ParamRow{"file", "string", true, "the parameter file, on the server's computer"},
    ParamRow{"record", "string", false,
             "where the records go, as program's --record (default ssi-records.sqlite in the "
             "server's working folder)"},
    ParamRow{"serial_from", "string", false,
             "allocates serial numbers from this one on, as program's --serial-from"},
    ParamRow{"ask_serial", "boolean", false,
             "each encoder waits for its serial number, given by program.serial"},
    ParamRow{"rework", "boolean", false,
             "a serial number verified before may be programmed again (with ask_serial)"},
    ParamRow{"allow_draft", "boolean", false, "programs a file marked \"released\": false"},
    ParamRow{"operator", "string", false, "who runs the line (default: the server's user)"},
    ParamRow{"count", "integer", false,
             "attempts in all, then the run ends (default: until stopped)"},
    ParamRow{"align_timeout", "integer", false,
             "the longest an alignment may take, in seconds (1 to 3600, default 60)"},
};
// Any string passes the row; stopModeFromName decides which words are modes.
const std::array kProgramStopParams{ParamRow{
    "mode", "string", false,
    "\"end_waits\" (default, as program's Ctrl+C: writes under way finish, every wait ends), "
    "\"after_attempt\" (attempts under way run to their end) or \"now\""}};
const std::array kProgramSerialParams{
    ParamRow{"serial", "string", true, "the serial number of the next encoder (with ask_serial)"}};
// The least period depends on the slot's current speed, so it can only be checked once the slot is
// known.
const std::array kFollowParams{
    kSlot, ParamRow{"period_ms", "integer", false,
                    "milliseconds between readings (default and least: the link's minimum)"}};

// A row lets a method through parseRequest, but the server picks the code to run by comparing
// names, so a new row needs a branch there as well. Without one, a slot method would leave its
// slot marked busy and send no answer.
const std::array kMethods{
    MethodRow{"rpc.discover", {}, "this description of every method"},
    MethodRow{"slots.list", {}, "the slots, their ports and cables, and who holds them"},
    MethodRow{"slot.claim", kClaimParams, "takes a slot for this connection and opens its port"},
    MethodRow{"slot.release", kSlotOnly,
              "gives a slot back (also when the connection drops); a request running on it is "
              "ended first, a write or speed change finishes first, each answered before it"},
    MethodRow{"identify", kSlotOnly, "the device type and the programmed flag"},
    MethodRow{"read", kSlotOnly, "the whole configuration the encoder holds"},
    MethodRow{"diff", kDiffParams, "what a write of config would change"},
    MethodRow{"write", kWriteParams, "writes config after a backup, then reads back and compares"},
    MethodRow{"restore", kRestoreParams,
              "writes a backup back (never one a restore kept), as write does"},
    MethodRow{"position", kSlotOnly, "one position reading"},
    MethodRow{"follow", kFollowParams, "a \"position\" notification every period, until unfollow"},
    MethodRow{"unfollow", kSlotOnly, "ends the readings of follow"},
    MethodRow{"align", kAlignParams,
              "aligns an unprogrammed multiturn encoder, as ssi-cli align does"},
    MethodRow{"speed", kSpeedParams,
              "a new link speed, negotiated with the encoder; the slot keeps it"},
    MethodRow{"program.start", kProgramStartParams,
              "runs the production line on slots, with the records and journal of program; "
              "its events come as \"program.event\" notifications"},
    MethodRow{"program.stop", kProgramStopParams,
              "ends the run; answered with its status once it has ended"},
    MethodRow{"program.status", {}, "the run's stations: state, attempt and tallies"},
    MethodRow{"program.serial", kProgramSerialParams,
              "the next serial number, for the station that waits first"},
};

// An explicit null matches none of the types, so {"verify": null} is refused and not taken as
// absent. A type word not listed here gives false, so a misspelt one in a row would refuse every
// value.
bool hasType(const QJsonValue &v, const char *type) {
  const QLatin1String t(type);
  if (t == QLatin1String("string")) {
    return v.isString();
  }
  if (t == QLatin1String("boolean")) {
    return v.isBool();
  }
  if (t == QLatin1String("object")) {
    return v.isObject();
  }
  if (t == QLatin1String("array")) { // of strings: the only arrays taken
    if (!v.isArray()) {
      return false;
    }
    const QJsonArray a = v.toArray();
    // An empty array passes, as all_of is true when there is nothing to test.
    return std::all_of(a.begin(), a.end(), [](const QJsonValue &e) { return e.isString(); });
  }
  if (t == QLatin1String("integer")) {
    if (!v.isDouble()) {
      return false;
    }
    const double d = v.toDouble();
    // JSON has one kind of number, so 3 and 3.0 both pass and 3.5 does not. The limit lies just
    // under 2^53, 9,007,199,254,740,992, up to which a double holds every whole number exactly.
    // Reading the value later as an integer therefore gives the number that was sent.
    return std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9.0e15;
  }
  return false;
}

// The params given are checked before the missing ones are looked for, so a misspelt "slto" is
// named as unknown instead of "slot" being called missing. QJsonObject keeps its keys sorted, so
// with several faults the first key in that order is reported, not the first one sent. An empty
// string means that all is well.
QString checkParams(const MethodRow &m, const QJsonObject &params) {
  for (auto it = params.begin(); it != params.end(); ++it) {
    const ParamRow *known = nullptr;
    for (const ParamRow &p : m.params) {
      if (it.key() == QLatin1String(p.name)) {
        known = &p;
      }
    }
    if (!known) {
      return QStringLiteral("%1 takes no param \"%2\"").arg(QLatin1String(m.name), it.key());
    }
    if (!hasType(it.value(), known->type)) {
      return QStringLiteral("param \"%1\" must be of type %2")
          .arg(QLatin1String(known->name), QLatin1String(known->type) == QLatin1String("array")
                                               ? QStringLiteral("array of strings")
                                               : QLatin1String(known->type));
    }
  }
  for (const ParamRow &p : m.params) {
    if (p.required && !params.contains(QLatin1String(p.name))) {
      return QStringLiteral("%1 needs the param \"%2\"")
          .arg(QLatin1String(m.name), QLatin1String(p.name));
    }
  }
  return {};
}

QByteArray line(const QJsonObject &o) {
  // Compact output has no line breaks, and those inside strings are escaped. The newline added
  // next is thus the only one, which lets a reader split messages by line. The WebSocket path cuts
  // off that last byte again, so it has to stay there.
  QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
  bytes.append('\n');
  return bytes;
}

} // namespace

// The outcome's number is subtracted from -32000, so an outcome numbered 3 gives -32003.
// Renumbering the outcomes would change the codes that clients see.
int errorCode(procedures::Outcome outcome) { return -32000 - static_cast<int>(outcome); }

std::span<const MethodRow> methods() { return kMethods; }

// The match is exact, case included. The pointer leads into the constant table, so it stays valid
// and the caller does not own it; nullptr means no such method.
const MethodRow *findMethod(const QString &name) {
  for (const MethodRow &m : kMethods) {
    if (name == QLatin1String(m.name)) {
      return &m;
    }
  }
  return nullptr;
}

QJsonObject openRpcDocument(const QString &version) {
  QJsonArray list;
  for (const MethodRow &m : kMethods) {
    QJsonArray params;
    for (const ParamRow &p : m.params) {
      QJsonObject schema{{QStringLiteral("type"), QLatin1String(p.type)}};
      // Tells clients the same rule that hasType enforces: the elements of an array are strings.
      if (QLatin1String(p.type) == QLatin1String("array")) {
        schema.insert(QStringLiteral("items"),
                      QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}});
      }
      params.append(QJsonObject{
          {QStringLiteral("name"), QLatin1String(p.name)},
          {QStringLiteral("required"), p.required},
          {QStringLiteral("summary"), QLatin1String(p.summary)},
          {QStringLiteral("schema"), schema},
      });
    }
    // by-name matches parseRequest, which refuses params sent as an array. The empty result schema
    // accepts any value, so clients learn nothing here about the shape of a result.
    list.append(QJsonObject{
        {QStringLiteral("name"), QLatin1String(m.name)},
        {QStringLiteral("summary"), QLatin1String(m.summary)},
        {QStringLiteral("paramStructure"), QStringLiteral("by-name")},
        {QStringLiteral("params"), params},
        {QStringLiteral("result"), QJsonObject{{QStringLiteral("name"), QStringLiteral("result")},
                                               {QStringLiteral("schema"), QJsonObject{}}}},
    });
  }
  return QJsonObject{
      {QStringLiteral("openrpc"), QStringLiteral("1.2.6")},
      {QStringLiteral("info"),
       QJsonObject{{QStringLiteral("title"), QStringLiteral("ssi-cli serve")},
                   {QStringLiteral("version"), version}}},
      {QStringLiteral("methods"), list},
  };
}

std::variant<Request, Rejected> parseRequest(const QByteArray &bytes) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  // Without a parsed document there is no id to read, so the error is addressed to null.
  if (error.error != QJsonParseError::NoError) {
    return Rejected{
        QJsonValue::Null, kParseError,
        QStringLiteral("parse error at byte %1: %2").arg(error.offset).arg(error.errorString())};
  }
  if (!doc.isObject()) {
    return Rejected{QJsonValue::Null, kInvalidRequest,
                    QStringLiteral("a request is one JSON object (batches are not taken)")};
  }
  const QJsonObject o = doc.object();
  Request r;
  // value() gives Undefined for a missing id and Null for one sent as null. The difference
  // matters: the first makes the request a notification, the second is a request answered with a
  // null id.
  r.id = o.value(QLatin1String("id"));
  if (!r.id.isUndefined() && !r.id.isNull() && !r.id.isString() && !r.id.isDouble()) {
    return Rejected{QJsonValue::Null, kInvalidRequest,
                    QStringLiteral("\"id\" must be a string, a number or null")};
  }
  // An answer that cannot be given its id goes to null, as JSON-RPC says.
  const QJsonValue answerTo = r.id.isUndefined() ? QJsonValue(QJsonValue::Null) : r.id;
  // A missing version compares unequal and is refused too. From here on a refusal carries
  // answerTo, so even a message without an id gets an error line when it fails a check.
  if (o.value(QLatin1String("jsonrpc")) != QLatin1String("2.0")) {
    return Rejected{answerTo, kInvalidRequest, QStringLiteral("\"jsonrpc\" must be \"2.0\"")};
  }
  const QJsonValue method = o.value(QLatin1String("method"));
  if (!method.isString()) {
    return Rejected{answerTo, kInvalidRequest, QStringLiteral("\"method\" must be a string")};
  }
  r.method = method.toString();
  const MethodRow *row = findMethod(r.method);
  if (!row) {
    return Rejected{answerTo, kMethodNotFound,
                    QStringLiteral("no method \"%1\" (rpc.discover lists them)").arg(r.method)};
  }
  const QJsonValue params = o.value(QLatin1String("params"));
  // Leaving params out is allowed, but sending them as null is refused, as an array is.
  if (!params.isUndefined() && !params.isObject()) {
    return Rejected{answerTo, kInvalidParams,
                    QStringLiteral("params are given by name, as an object")};
  }
  // Absent params become an empty object, so required ones are still missed: read without params
  // is refused for want of "slot".
  r.params = params.toObject();
  if (const QString why = checkParams(*row, r.params); !why.isEmpty()) {
    return Rejected{answerTo, kInvalidParams, why};
  }
  return r;
}

// The caller must hold back answers to notifications, as Server::answer does. QJsonObject drops a
// key whose value is Undefined, so such a line would go out without an id.
QByteArray resultLine(const QJsonValue &id, const QJsonValue &result) {
  return line(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                          {QStringLiteral("id"), id},
                          {QStringLiteral("result"), result}});
}

// data is written even when empty, so clients find the key in every error.
QByteArray errorLine(const QJsonValue &id, int code, const QString &message,
                     const QJsonObject &data) {
  return line(QJsonObject{
      {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
      {QStringLiteral("id"), id},
      {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code},
                                            {QStringLiteral("message"), message},
                                            {QStringLiteral("data"), data}}},
  });
}

// There is no id here, which is how a client tells this line from an answer.
QByteArray notificationLine(const QString &method, const QJsonObject &params) {
  return line(QJsonObject{{QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
                          {QStringLiteral("method"), method},
                          {QStringLiteral("params"), params}});
}

} // namespace ssi::server
