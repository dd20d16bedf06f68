// ssi-cli records: the production records as a listing, as CSV or as JSON Lines; --forward moves
// what the journal still holds to the records database.
#include "cli/command.h"
#include "production/journal.h"
#include "production/records.h"

#include <QFileInfo>
#include <QJsonObject>

namespace ssi::cli {

namespace {

// How long --forward goes on before it counts what still waits.
constexpr int kForwardMs = 60000;

class RecordsCommand final : public CommandBase {
public:
  std::optional<QString> parse(const Arguments &args) override {
    record_ = args.value("--record").value_or(QString::fromLatin1(production::kDefaultRecordPath));
    csv_ = args.has("--csv");
    json_ = args.has("--json");
    forward_ = args.has("--forward");
    if (const auto since = args.value("--since")) {
      since_ = production::parseSince(*since);
      if (!since_) {
        return QStringLiteral("--since needs a date such as 2026-12-15 or 2026-12-15T08:30");
      }
    }
    if (csv_ && json_) {
      return QStringLiteral("--csv and --json exclude each other");
    }
    if (forward_ && (csv_ || since_)) {
      return QStringLiteral("--forward lists nothing: give it without --csv and --since");
    }
    return std::nullopt;
  }

  void run(Session &s) override {
    QString error;
    const auto target = production::parseRecordTarget(record_, error);
    if (!target) {
      s.out.message(QStringLiteral("--record: ") + error);
      s.finish(Outcome::BadInput);
      return;
    }
    if (forward_) {
      forward(s, *target);
    } else {
      s.finish(list(s.out, *target, s.out.json()));
    }
  }

private:
  Outcome list(Output &out, const production::RecordTarget &target, bool json) const {
    // Listing must not leave an empty database behind where there was none.
    if (target.kind == production::RecordTarget::Kind::Sqlite && !QFileInfo::exists(target.path)) {
      out.message(QStringLiteral("no records at %1").arg(target.path));
      return Outcome::PortProblem;
    }
    QString error;
    auto store = production::RecordStore::open(target, error);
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
      for (const production::Record &r : *rows) {
        out.jsonLine(production::recordToJson(r));
      }
    } else {
      out.text(production::recordsToText(*rows));
    }
    const QString journal = production::journalPathFor(target);
    if (const int waiting = production::recordsWaitingIn(journal).value_or(0); waiting > 0) {
      out.message(QStringLiteral("%1 more wait in the journal %2 (ssi-cli records --forward "
                                 "moves them)")
                      .arg(waiting == 1 ? QStringLiteral("1 record")
                                        : QStringLiteral("%1 records").arg(waiting),
                           journal));
    }
    return Outcome::Done;
  }

  void forward(Session &s, const production::RecordTarget &target) {
    production::JournalSettings settings;
    settings.target = target;
    settings.path = production::journalPathFor(target);
    if (!QFileInfo::exists(settings.path)) {
      report(s, 0, 0);
      return;
    }
    journal_ = std::make_unique<production::Journal>(settings, s.outside.timers);
    journal_->open([this, &s](const QString &error) {
      if (!error.isEmpty()) {
        s.out.message(error);
        s.out.message(QStringLiteral("the journal %1 keeps its records for a later try")
                          .arg(journal_->path()));
        s.finish(Outcome::PortProblem);
        return;
      }
      journal_->settle(kForwardMs,
                       [this, &s](int waiting) { report(s, journal_->forwarded(), waiting); });
    });
  }

  void report(Session &s, int forwarded, int waiting) {
    if (s.out.json()) {
      s.out.jsonResult(QJsonObject{{QStringLiteral("forwarded"), forwarded},
                                   {QStringLiteral("waiting"), waiting}});
    } else {
      s.out.text(QStringLiteral("%1 forwarded, %2 still waiting\n")
                     .arg(recordCount(forwarded), recordCount(waiting)));
    }
    s.finish(waiting == 0 ? Outcome::Done : Outcome::PortProblem);
  }

  static QString recordCount(int n) {
    return n == 1 ? QStringLiteral("1 record") : QStringLiteral("%1 records").arg(n);
  }

  QString record_;
  std::optional<QDateTime> since_;
  bool csv_ = false;
  bool json_ = false;
  bool forward_ = false;
  std::unique_ptr<production::Journal> journal_;
};

} // namespace

std::unique_ptr<CommandBase> makeRecordsCommand() { return std::make_unique<RecordsCommand>(); }

} // namespace ssi::cli
