#include "options.h"

#include "protocol/speed_table.h"

namespace ssi::cli {

std::optional<qint64> parseNumber(const QString &text, qint64 min, qint64 max) {
  bool ok = false;
  const qint64 v = text.toLongLong(&ok, 10);
  if (!ok || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

namespace {

bool isSpeed(qint64 bps) {
  for (const SpeedEntry &e : kSpeedTable) {
    if (e.bps == bps) {
      return true;
    }
  }
  return false;
}

} // namespace

ParsedLine parseCommandLine(const QStringList &args) {
  ParsedLine line;
  GlobalOptions &o = line.options;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString &a = args[i];
    if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
      o.help = true;
      continue;
    }
    if (a == QLatin1String("--version")) {
      o.version = true;
      continue;
    }
    if (!o.command.isEmpty()) {
      o.commandArgs << a;
      continue;
    }
    if (!a.startsWith(QLatin1Char('-'))) {
      o.command = a;
      continue;
    }
    if (a == QLatin1String("--json")) {
      o.json = true;
      continue;
    }
    // Options with a value: "--port X" or "--port=X".
    QString name = a;
    QString value;
    bool hasValue = false;
    if (const qsizetype eq = a.indexOf(QLatin1Char('=')); eq > 0) {
      name = a.left(eq);
      value = a.mid(eq + 1);
      hasValue = true;
    }
    if (name != QLatin1String("--port") && name != QLatin1String("--baud") &&
        name != QLatin1String("--timeout") && name != QLatin1String("--log")) {
      line.error = QStringLiteral("unknown option %1").arg(a);
      return line;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        line.error = QStringLiteral("%1 needs a value").arg(name);
        return line;
      }
      value = args[++i];
    }
    if (name == QLatin1String("--port")) {
      o.port = value;
    } else if (name == QLatin1String("--log")) {
      o.logPath = value;
    } else if (name == QLatin1String("--baud")) {
      const auto bps = parseNumber(value, 1, 1'000'000);
      if (!bps || !isSpeed(*bps)) {
        line.error = QStringLiteral("--baud %1: the speeds are 1200, 2400, 4800, 9600, 19200, "
                                    "38400, 57600 and 115200")
                         .arg(value);
        return line;
      }
      o.baud = static_cast<int>(*bps);
    } else {
      const auto ms = parseNumber(value, 1, 3'600'000);
      if (!ms) {
        line.error = QStringLiteral("--timeout %1: give milliseconds from 1 to 3600000").arg(value);
        return line;
      }
      o.timeoutMs = static_cast<int>(*ms);
    }
  }
  if (o.command.isEmpty() && !o.help && !o.version) {
    line.error = QStringLiteral("no command given");
  }
  return line;
}

} // namespace ssi::cli
