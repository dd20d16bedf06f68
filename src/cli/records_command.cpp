// ssi-cli records: the production records as a listing, as CSV or as JSON Lines; --forward moves
// what the journal still holds to the records database; --journal shows what waits there and why.
#include "cli/command.h"
#include "production/journal.h"
#include "production/records.h"

#include <QFileInfo>
#include <QJsonObject>

namespace ssi::cli {

namespace {

// How long --forward goes on before it counts what still waits.
constexpr int kForwardMs = 60000;

// Lists, forwards or inspects production records, one job per call. parse() refuses options that
// do not belong together, so run() can pick the job by testing the flags in turn. Listing and
// making views finish the session before run() returns; forwarding through an existing journal
// finishes it later, from the journal's callbacks.
class RecordsCommand final : public CommandBase {
public:
  std::optional<QString> parse(const Arguments &args) override {
    record_ = args.value("--record").value_or(QString::fromLatin1(production::kDefaultRecordPath));
    csv_ = args.has("--csv");
    json_ = args.has("--json");
    forward_ = args.has("--forward");
    showJournal_ = args.has("--journal");
    retry_ = args.has("--retry");
    createViews_ = args.has("--create-views");
    // Asks for the raw --since, because since_ is not parsed until below. A malformed date beside
    // --create-views therefore gets this message and not the one about dates.
    if (createViews_ && (csv_ || json_ || forward_ || showJournal_ || retry_ ||
                         args.value("--since"))) {
      return QStringLiteral("--create-views lists nothing: give it with --record only");
    }
    // Without the option since_ stays unset, and list() passes it on to the store like that.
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
    // After this check retry_ implies showJournal_. Since --journal in turn excludes --forward,
    // --retry cannot be combined with --forward either.
    if (retry_ && !showJournal_) {
      return QStringLiteral("--retry goes with --journal");
    }
    if (showJournal_ && (csv_ || since_ || forward_)) {
      return QStringLiteral("--journal lists the journal: give it without --csv, --since and "
                            "--forward");
    }
    return std::nullopt;
  }

  void run(Session &s) override {
    const auto target = recordTargetOf(s, record_);
    // recordTargetOf() has already given the message and finished the session, so there is nothing
    // left to do but return.
    if (!target) {
      return;
    }
    QString error;
    if (createViews_) {
      // Must stand before the plain showJournal_ branch: --journal --retry sets both flags, and
      // the other order would list the journal and never retry.
      s.finish(createViews(s.out, *target));
    } else if (showJournal_ && retry_) {
      const QString path = production::journalPathFor(*target);
      // The rows go back in line before forward() opens the journal, so the same call can take
      // them along. The test is for a missing value, not for zero: with nothing set aside it says
      // "0 records set aside put back in line" and still forwards what waits.
      const auto back = production::putBackSetAside(path, error);
      if (!back) {
        s.out.message(error);
        s.finish(Outcome::PortProblem);
        return;
      }
      s.out.message(QStringLiteral("%1 set aside put back in line").arg(recordCount(*back)));
      forward(s, *target);
    } else if (showJournal_) {
      // The form comes from the output, which the global --json can switch as well; json_ serves
      // only the checks in parse().
      s.finish(listJournal(s.out, *target, s.out.json()));
    } else if (forward_) {
      forward(s, *target);
    } else {
      s.finish(list(s.out, *target, s.out.json()));
    }
  }

private:
  static Outcome createViews(Output &out, const production::RecordTarget &target) {
    QString error;
    auto store = production::RecordStore::open(target, error);
    // The short circuit keeps createViews() from being called on a null store. Either failure
    // leaves its reason in the same error string.
    if (!store || !store->createViews(error)) {
      out.message(error);
      return Outcome::PortProblem;
    }
    out.message(QStringLiteral("views ssi_results_hourly, ssi_first_pass and ssi_failures made in %1")
                    .arg(target.describe()));
    return Outcome::Done;
  }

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
    QStringList missing;
    // Columns the table lacks are collected in missing and do not fail the listing: the rows are
    // still printed, after a message that names the columns.
    const auto rows = store->list(since_, error, &missing);
    if (!rows) {
      out.message(error);
      return Outcome::PortProblem;
    }
    if (!missing.isEmpty()) {
      out.message(QStringLiteral("the records table at %1 lacks the column(s) %2: listed empty")
                      .arg(target.describe(), missing.join(QStringLiteral(", "))));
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
    // If no count can be had, it is taken as zero, because the records themselves are already
    // listed and the command still ends in Done. The notes below go out as messages, which keeps
    // the CSV or JSON output free of them.
    const auto count = production::recordsWaitingIn(journal).value_or(production::JournalCount{});
    if (count.waiting > 0) {
      out.message(QStringLiteral("%1 more wait in the journal %2 (ssi-cli records --forward "
                                 "moves them)")
                      .arg(recordCount(count.waiting), journal));
    }
    if (count.setAside > 0) {
      out.message(setAsideNote(count.setAside));
    }
    return Outcome::Done;
  }

  // Shared by list() and report(), so that both name the same way to look into set-aside rows and
  // to retry them.
  static QString setAsideNote(int n) {
    return QStringLiteral("%1 of them set aside, refused by the records database or no record "
                          "(ssi-cli records --journal says why; --journal --retry forwards them "
                          "again)")
        .arg(n);
  }

  // Builds the whole listing in one string and prints it at the end. In text form an entry reads
  // like "4  run R1, attempt 3, station A, serial 1234, RESULT: waiting", with the words of
  // resultText() for RESULT; in JSON form each entry is one object on its own line.
  Outcome listJournal(Output &out, const production::RecordTarget &target, bool json) const {
    const QString path = production::journalPathFor(target);
    QString error;
    const auto entries = production::journalEntries(path, error);
    if (!entries) {
      out.message(error);
      return Outcome::PortProblem;
    }
    QString text;
    for (const production::JournalEntry &e : *entries) {
      if (json) {
        QJsonObject o{{QStringLiteral("number"), e.number},
                      {QStringLiteral("state"),
                       e.setAside ? QStringLiteral("set aside") : QStringLiteral("waiting")}};
        if (e.setAside) {
          o.insert(QStringLiteral("reason"), e.reason);
          o.insert(QStringLiteral("set_aside_at"), e.setAsideAt.toString(Qt::ISODateWithMs));
        }
        if (e.record) {
          o.insert(QStringLiteral("record"), production::recordToJson(*e.record));
        } else {
          // A row that could not be read as a record is given whole here, while the text form
          // below cuts it to 200 characters.
          o.insert(QStringLiteral("row"), e.row);
        }
        text += QString::fromUtf8(jsonLine(o)) + QLatin1Char('\n');
        continue;
      }
      QString line = QStringLiteral("%1  ").arg(e.number);
      if (e.record) {
        const production::Record &r = *e.record;
        line += QStringLiteral("run %1, attempt %2, station %3")
                    .arg(r.run, QString::number(r.attempt), r.station);
        if (!r.serial.isEmpty()) {
          line += QStringLiteral(", serial %1").arg(r.serial);
        }
        line += QStringLiteral(", %1").arg(QLatin1String(production::resultText(r.result)));
      } else {
        line += QStringLiteral("not a record: %1").arg(e.row.left(200));
      }
      line += e.setAside ? QStringLiteral(": set aside %1: %2")
                               .arg(e.setAsideAt.toString(Qt::ISODateWithMs), e.reason)
                         : QStringLiteral(": waiting");
      // One line a row, whatever a damaged row holds.
      for (QChar &c : line) {
        // Control characters include line feed, carriage return, tab and escape. The Unicode line
        // and paragraph separators have categories of their own, so they are named apart. The
        // line's own newline is added only after this loop and so survives it.
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator) {
          c = QLatin1Char(' ');
        }
      }
      text += line + QLatin1Char('\n');
    }
    out.text(text);
    // Said only in text form; with --json an empty journal gives no lines and no message.
    if (!json && entries->empty()) {
      out.message(QStringLiteral("nothing waits in the journal %1").arg(path));
    }
    return Outcome::Done;
  }

  // Leaves the work to journal_ and returns before it is done: open() answers first, then
  // settle(), and report() ends the session. Both callbacks hold the session by reference, so it
  // must outlive them.
  void forward(Session &s, const production::RecordTarget &target) {
    production::JournalSettings settings;
    settings.target = target;
    settings.path = production::journalPathFor(target);
    // No journal file means nothing to move. This reports zeros and ends in Done without opening a
    // journal.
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
      // The number handed to this callback is ignored in favour of a fresh count from the journal
      // file.
      journal_->settle(kForwardMs, [this, &s](int) {
        // Every record in the journal counts here, whichever run left it.
        const auto count = production::recordsWaitingIn(journal_->path());
        // An unknown count is reported as 1 waiting, not 0, since report() would turn 0 into Done
        // although nobody knows whether records are left.
        report(s, journal_->forwarded(), count ? count->waiting : 1,
               count ? count->setAside : 0);
      });
    });
  }

  // Prints the counts and finishes the session. Only waiting decides the outcome: 5 forwarded and
  // 0 waiting is Done, 5 forwarded and 1 waiting is PortProblem. Set-aside rows add a note or a
  // JSON field but do not change it.
  void report(Session &s, int forwarded, int waiting, int setAside = 0) {
    if (s.out.json()) {
      s.out.jsonResult(QJsonObject{{QStringLiteral("forwarded"), forwarded},
                                   {QStringLiteral("waiting"), waiting},
                                   {QStringLiteral("set_aside"), setAside}});
    } else {
      s.out.text(QStringLiteral("%1 forwarded, %2 still waiting\n")
                     .arg(recordCount(forwarded), recordCount(waiting)));
      if (setAside > 0) {
        s.out.message(setAsideNote(setAside));
      }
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
  bool showJournal_ = false;
  bool retry_ = false;
  bool createViews_ = false;
  // Kept as a member so that the journal is still there when its callbacks come, after run() has
  // returned.
  std::unique_ptr<production::Journal> journal_;
};

} // namespace

std::unique_ptr<CommandBase> makeRecordsCommand() { return std::make_unique<RecordsCommand>(); }

} // namespace ssi::cli
