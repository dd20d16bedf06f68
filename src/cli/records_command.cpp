// ssi-cli records: the production records as a listing or as CSV.
#include "cli/exit_codes.h"
#include "cli/output.h"
#include "cli/production_commands.h"
#include "production/records.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

namespace ssi::cli {

int runRecords(const GlobalOptions &g, PortDirectory & /*directory*/) {
  Output out(g.json);
  QString record = QString::fromLatin1(production::kDefaultRecordPath);
  std::optional<QDateTime> since;
  bool csv = false;
  const QStringList &args = g.commandArgs;
  for (qsizetype i = 0; i < args.size(); ++i) {
    QString name = args[i];
    if (name == QLatin1String("--csv")) {
      csv = true;
      continue;
    }
    QString value;
    if (const qsizetype eq = name.indexOf(QLatin1Char('=')); eq > 0) {
      value = name.mid(eq + 1);
      name = name.left(eq);
    } else if (name.startsWith(QLatin1Char('-')) && i + 1 < args.size()) {
      value = args[++i];
    } else {
      out.message(QStringLiteral("unexpected %1 for records (see ssi-cli --help)").arg(name));
      return kBadInput;
    }
    if (name == QLatin1String("--record")) {
      record = value;
    } else if (name == QLatin1String("--since")) {
      since = production::parseSince(value);
      if (!since) {
        out.message(QStringLiteral("--since needs a date such as 2026-12-15 or 2026-12-15T08:30"));
        return kBadInput;
      }
    } else {
      out.message(QStringLiteral("unknown option %1 for records (see ssi-cli --help)").arg(name));
      return kBadInput;
    }
  }
  QString error;
  const auto target = production::parseRecordTarget(record, error);
  if (!target) {
    out.message(QStringLiteral("--record: ") + error);
    return kBadInput;
  }
  // Listing must not leave an empty database behind where there was none.
  if (target->kind == production::RecordTarget::Kind::Sqlite && !QFileInfo::exists(target->path)) {
    out.message(QStringLiteral("no records at %1").arg(target->path));
    return kPortProblem;
  }
  auto store = production::RecordStore::open(*target, error);
  if (!store) {
    out.message(error);
    return kPortProblem;
  }
  const auto rows = store->list(since, error);
  if (!rows) {
    out.message(error);
    return kPortProblem;
  }
  QString text;
  if (csv) {
    text = production::recordsToCsv(*rows);
  } else if (g.json) {
    QJsonArray list;
    for (const production::Record &r : *rows) {
      QJsonObject o{{QStringLiteral("time"), r.time.toString(Qt::ISODateWithMs)},
                    {QStringLiteral("station"), r.station},
                    {QStringLiteral("port"), r.port},
                    {QStringLiteral("device"), r.deviceType},
                    {QStringLiteral("output_code"), r.outputCode},
                    {QStringLiteral("full_scale"), static_cast<qint64>(r.fullScale)},
                    {QStringLiteral("result"), r.result},
                    {QStringLiteral("detail"), r.detail},
                    {QStringLiteral("seconds"), r.seconds}};
      if (!r.serial.isEmpty()) {
        o.insert(QStringLiteral("serial"), r.serial);
      }
      if (r.turns) {
        o.insert(QStringLiteral("turns"), *r.turns);
      }
      list.append(o);
    }
    out.jsonResult(QJsonObject{{QStringLiteral("records"), list}});
    return kDone;
  } else {
    text = production::recordsToText(*rows);
  }
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
  std::fflush(stdout);
  return kDone;
}

} // namespace ssi::cli
