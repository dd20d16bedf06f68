// ssi-cli records: the production records as a listing or as CSV.
#include "cli/command.h"
#include "production/records.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

namespace ssi::cli {

namespace {

class RecordsCommand final : public CommandBase {
public:
  std::optional<QString> parse(const Arguments &args) override {
    record_ = args.value("--record").value_or(QString::fromLatin1(production::kDefaultRecordPath));
    csv_ = args.has("--csv");
    if (const auto since = args.value("--since")) {
      since_ = production::parseSince(*since);
      if (!since_) {
        return QStringLiteral("--since needs a date such as 2026-12-15 or 2026-12-15T08:30");
      }
    }
    return std::nullopt;
  }

  void run(Session &s) override { s.finish(list(s.out, s.options.json)); }

private:
  Outcome list(Output &out, bool json) const {
    QString error;
    const auto target = production::parseRecordTarget(record_, error);
    if (!target) {
      out.message(QStringLiteral("--record: ") + error);
      return Outcome::BadInput;
    }
    // Listing must not leave an empty database behind where there was none.
    if (target->kind == production::RecordTarget::Kind::Sqlite &&
        !QFileInfo::exists(target->path)) {
      out.message(QStringLiteral("no records at %1").arg(target->path));
      return Outcome::PortProblem;
    }
    auto store = production::RecordStore::open(*target, error);
    if (!store) {
      out.message(error);
      return Outcome::PortProblem;
    }
    const auto rows = store->list(since_, error);
    if (!rows) {
      out.message(error);
      return Outcome::PortProblem;
    }
    if (csv_) {
      out.text(production::recordsToCsv(*rows));
    } else if (json) {
      out.jsonResult(QJsonObject{{QStringLiteral("records"), asJson(*rows)}});
    } else {
      out.text(production::recordsToText(*rows));
    }
    return Outcome::Done;
  }

  static QJsonArray asJson(const std::vector<production::Record> &rows) {
    QJsonArray list;
    for (const production::Record &r : rows) {
      QJsonObject o{{QStringLiteral("time"), r.time.toString(Qt::ISODateWithMs)},
                    {QStringLiteral("station"), r.station},
                    {QStringLiteral("port"), r.port},
                    {QStringLiteral("device"), r.deviceType},
                    {QStringLiteral("output_code"), r.outputCode},
                    {QStringLiteral("full_scale"), static_cast<qint64>(r.fullScale)},
                    {QStringLiteral("result"), QLatin1String(production::resultText(r.result))},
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
    return list;
  }

  QString record_;
  std::optional<QDateTime> since_;
  bool csv_ = false;
};

} // namespace

std::unique_ptr<CommandBase> makeRecordsCommand() { return std::make_unique<RecordsCommand>(); }

} // namespace ssi::cli
