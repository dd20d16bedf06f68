// JSON-RPC 2.0 as this server speaks it: one message a line, params by name, one table of the
// methods from which both the OpenRPC description and the check of every request's params come.
#pragma once

#include "procedures/result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <span>
#include <variant>

namespace ssi::server {

// The codes JSON-RPC reserves, and ours from -32000 down: one per procedure outcome.
enum ErrorCode : int {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kInternalError = -32603,
};
[[nodiscard]] int errorCode(procedures::Outcome outcome);

struct ParamRow {
  const char *name;
  // A JSON Schema type: "string", "integer", "boolean", "object", or "array" (of strings)
  const char *type;
  bool required;
  const char *summary;
};

struct MethodRow {
  const char *name;
  std::span<const ParamRow> params;
  const char *summary;
};

[[nodiscard]] std::span<const MethodRow> methods();
[[nodiscard]] const MethodRow *findMethod(const QString &name);
// The OpenRPC document of every method, for rpc.discover.
[[nodiscard]] QJsonObject openRpcDocument(const QString &version);

struct Request {
  QJsonValue id; // Undefined for a notification, which gets no answer
  QString method;
  QJsonObject params;
  [[nodiscard]] bool notification() const { return id.isUndefined(); }
};

// Why a line is not a request: the error answer to send, to `id` when one could be read.
struct Rejected {
  QJsonValue id = QJsonValue::Null;
  int code = kInvalidRequest;
  QString message;
};

// One line, as a request or as why not. Params are checked against the method's row: names,
// types, the required ones.
[[nodiscard]] std::variant<Request, Rejected> parseRequest(const QByteArray &line);

[[nodiscard]] QByteArray resultLine(const QJsonValue &id, const QJsonValue &result);
[[nodiscard]] QByteArray errorLine(const QJsonValue &id, int code, const QString &message,
                                   const QJsonObject &data);
[[nodiscard]] QByteArray notificationLine(const QString &method, const QJsonObject &params);

} // namespace ssi::server
