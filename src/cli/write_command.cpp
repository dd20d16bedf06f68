// write and restore: a parameter file into the encoder, after a backup of what it held, then read
// back and compared. write --dry-run only shows what would change.
#include "align_progress.h"
#include "backups.h"
#include "command.h"
#include "config_diff.h"
#include "encoder_facts.h"
#include "stop_signals.h"

#include "config/parameter_file.h"
#include "procedures/write.h"

#include <QJsonObject>

#include <algorithm>

namespace ssi::cli {
namespace {

// Loads a parameter file, hands it with the options to one Write procedure, and turns the
// procedure's events and result into text, JSON and an outcome. parse() must come before start(),
// which sets the context the other methods use. On the way, show() notes the backup's path and
// whether the encoder was aligned; the closing reports read both. Stop signals go through stop(),
// whose flags tell failed() how the write came to end.
constexpr int kAlignWaitSeconds = 60;

class WriteCommand final : public Command {
public:
  explicit WriteCommand(bool restore) : restore_(restore) {}

  std::optional<QString> parse(const Arguments &args) override {
    path_ = args.operands.value(0);
    verify_ = !args.has("--no-verify");
    align_ = !args.has("--no-align");
    dryRun_ = args.has("--dry-run");
    noBackup_ = args.has("--no-backup");
    // Only restore looks for a file itself when no path is given. path_ then holds the one found,
    // so later messages and the JSON name it.
    if (restore_ && path_.isEmpty()) {
      path_ = newestWriteBackup();
      if (path_.isEmpty()) {
        return QStringLiteral("restore: no backup in %1").arg(backupFolder());
      }
    }
    // The whole file is checked before the port is opened.
    auto refused = loadParameterFile(path_, file_);
    if (refused && restore_) {
      // A backup holds what the encoder held, rules broken or not; it cannot be written back.
      return QStringLiteral("restore: %1 cannot be written back: %2").arg(path_, *refused);
    }
    return refused;
  }

  void start(Context &ctx) override {
    ctx_ = &ctx;
    if (restore_) {
      ctx.out.message(QStringLiteral("restoring %1").arg(path_));
    }
    procedures::WriteSettings settings;
    settings.file = file_;
    settings.verify = verify_ ? client::Verify::ReadBack : client::Verify::Skip;
    settings.align = align_;
    settings.dryRun = dryRun_;
    settings.noBackup = noBackup_;
    settings.retries = ctx.options.retries;
    // Seconds become milliseconds here: 60 gives 60000.
    settings.alignment.timeoutMs = kAlignWaitSeconds * 1000;
    settings.alignment.nowMs = [&ctx] { return ctx.out.elapsedMs(); };
    // The two backup hooks share backupPlace_: this one makes the place ready, the next stores the
    // reading there and gives the place up. If this one has not run, keepBackup() is handed a null
    // place.
    settings.prepareBackup = [this] { backupPlace_ = prepareBackupPlace(); };
    settings.keepBackup = [this](const client::Reading &reading) {
      const Backup b = keepBackup(reading, restore_ ? BackupKind::Restore : BackupKind::Write,
                                  backupPlace_.get());
      backupPlace_.reset();
      return procedures::Backup{b.path, b.error};
    };
    // Made before the write starts, since show() and the result callback both use it without a
    // test.
    progress_ = std::make_unique<AlignProgress>(ctx.out, ctx.timers);
    write_ = std::make_unique<procedures::Write>(ctx.client, ctx.timers, std::move(settings));
    write_->listen([this](const procedures::Event &e) { show(e); });
    write_->onFinished([this](const procedures::Result<procedures::WriteDone> &r) {
      progress_->end();
      if (r.ok()) {
        done(r.value());
      } else {
        failed(r.failure());
      }
    });
    // A dry run leaves the signal handlers alone, so Ctrl+C keeps its usual effect. Otherwise they
    // are in place before start(), so that a signal during the first step already reaches stop().
    if (!dryRun_) {
      stopSignals_ = std::make_unique<StopSignals>([this] { stop(); });
    }
    write_->start();
  }

private:
  void stop() {
    // True from the second signal on, when the first one found the write under way. Set before
    // write_->stop(), so failed() sees it whether the result comes inside that call or later.
    if (finishing_) {
      interrupted_ = true;
    }
    // Raised only around the call: failed() reads an Aborted result that arrives inside it as a
    // stop before the first set. An abort that arrives later must not claim that nothing was
    // written.
    stopping_ = true;
    const auto stopping = write_->stop();
    stopping_ = false;
    if (stopping == procedures::Write::Stopping::Finishing) {
      finishing_ = true;
      ctx_->out.message(QStringLiteral("finishing the write; Ctrl+C again to stop at once"));
    }
  }

  void show(const procedures::Event &e) {
    using K = procedures::Event::Kind;
    switch (e.kind) {
    case K::NoBackup:
      ctx_->out.message(QStringLiteral("no backup kept (--no-backup)"));
      break;
    case K::BackupKept:
      backupPath_ = e.path;
      ctx_->out.note(QStringLiteral("backup of the encoder's configuration: %1").arg(e.path));
      if (!e.brokenRule.isEmpty()) {
        ctx_->out.message(QStringLiteral("warning: the backup breaks a rule (%1), so restore "
                                         "will refuse it")
                              .arg(e.brokenRule));
      }
      break;
    case K::Aligning:
      ctx_->out.note(QStringLiteral("the encoder is not programmed: aligning it first"));
      // Set when alignment starts, not when it ends. Only summary() reads it, and that is built
      // only for a write whose sets went through.
      aligned_ = true;
      progress_->show(e);
      break;
    case K::Aligned:
      progress_->show(e);
      break;
    default:
      break;
    }
  }

  void done(const procedures::WriteDone &d) {
    if (dryRun_) {
      ctx_->finish(reportDiff(ctx_->out, path_, d.wouldChange));
    } else if (!d.verified) {
      ctx_->out.result(QStringLiteral("written (not verified)"));
      ctx_->out.jsonResult(summary(false));
      ctx_->finish(Outcome::Done);
    } else {
      // No differences means verified. A read-back that differs does not come here but through
      // failed(), which calls the same report() with its list.
      report({});
    }
  }

  // The first test that fits picks the message, so the order counts: the narrow cases come first,
  // and what none of them claims goes to the context's general report.
  void failed(const procedures::Failure &f) {
    if (f.outcome == procedures::Outcome::Aborted && stopping_) {
      ctx_->out.message(QStringLiteral("stopped before the first set: nothing written"));
      ctx_->finish(Outcome::Interrupted);
    } else if (f.outcome == procedures::Outcome::BadInput && f.deviceType) {
      const std::int32_t type = *f.deviceType;
      ctx_->out.message(QStringLiteral("%1 is for %2, but the encoder is %3: nothing written")
                            .arg(path_, deviceTypeName(file_.deviceType),
                                 deviceTypeKey(type).isEmpty()
                                     ? QStringLiteral("of unknown type %1").arg(type)
                                     : deviceTypeName(type)));
      ctx_->finish(Outcome::BadInput);
    } else if (f.outcome == procedures::Outcome::NoBackup) {
      // Either a request to the encoder failed, and the step is named with its outcome ("no answer
      // within the time-out"), or the detail alone gives the reason.
      const QString why =
          f.request ? QStringLiteral("%1: %2").arg(
                          f.doing, QString::fromStdString(client::outcomeText(*f.request)))
                    : f.detail;
      ctx_->out.message(QStringLiteral("no backup of the encoder's configuration can be kept: "
                                       "%1; nothing written (--no-backup writes without one)")
                            .arg(why));
      ctx_->finish(outcomeOf(f));
    } else if (f.earlyEnd) {
      // Unless a second Ctrl+C ended the write, an early end must carry a request: it is read here
      // without a test.
      ctx_->out.message(QStringLiteral("%1: %2").arg(
          f.doing, interrupted_ ? QStringLiteral("stopped by Ctrl+C")
                                : QString::fromStdString(client::outcomeText(*f.request))));
      endedEarly(*f.earlyEnd);
      ctx_->finish(interrupted_ ? Outcome::Interrupted : outcomeOf(f));
    } else if (f.outcome == procedures::Outcome::Differs) {
      report(f.differences);
    } else {
      ctx_->failed(f);
    }
  }

  // The last lines of a write that ended before its verify: what the encoder acknowledged, what
  // it may therefore hold, and how to put back what it held before.
  void endedEarly(const procedures::EarlyEnd &early) {
    QStringList acked;
    QStringList mayHold;
    // Example: the first value was acknowledged, the second, 4096 over 1024, was in flight, and
    // the third was not sent. The encoder may then hold the first as wanted, the second as "1024
    // or 4096", and the third as it was.
    for (const client::Difference &d : early.values) {
      const ShownDifference s = showDifference(d);
      // Without a reading from before the write the old value is unknown, so these words take its
      // place, as in "as before or 4096".
      const QString held = early.beforeRead ? s.held : QStringLiteral("as before");
      const QString wanted = QStringLiteral("%1 %2").arg(s.key, s.wanted);
      if (std::find(early.acknowledged.begin(), early.acknowledged.end(), d.value) !=
          early.acknowledged.end()) {
        acked << wanted;
        mayHold << wanted;
      } else if (early.inFlight == d.value && held != s.wanted) {
        // A set without an answer may or may not have taken effect, so both values are named. When
        // they are the same there is no doubt, and the branch below names it once.
        mayHold << QStringLiteral("%1 %2 or %3").arg(s.key, held, s.wanted);
      } else {
        mayHold << QStringLiteral("%1 %2").arg(s.key, held);
      }
    }
    Output &out = ctx_->out;
    out.message(
        QStringLiteral("the write ended before its verify; acknowledged: %1")
            .arg(acked.isEmpty() ? QStringLiteral("nothing") : acked.join(QStringLiteral(", "))));
    out.message(
        QStringLiteral("the encoder may now hold: %1").arg(mayHold.join(QStringLiteral(", "))));
    if (backupPath_.isEmpty()) {
      out.message(QStringLiteral("no backup was kept to restore"));
    } else {
      out.message(
          QStringLiteral("to put back what it held before: ssi-cli restore %1").arg(backupPath_));
    }
  }

  void report(const std::vector<client::Difference> &differences) {
    // Keyed like the text lines, but with the values as JSON rather than as text.
    QJsonObject differing;
    QStringList lines;
    for (const client::Difference &d : differences) {
      const ShownDifference shown = showDifference(d);
      lines
          << QStringLiteral("%1: wrote %2, read back %3").arg(shown.key, shown.wanted, shown.held);
      differing.insert(shown.key, QJsonObject{{QStringLiteral("written"), shown.wantedJson},
                                              {QStringLiteral("read"), shown.heldJson}});
    }

    // Comes without "verified", which is added below once it is known whether any line differs.
    QJsonObject o = summary(true);
    if (lines.isEmpty()) {
      ctx_->out.result(QStringLiteral("written and verified"));
      o.insert(QStringLiteral("verified"), true);
      ctx_->out.jsonResult(o);
      ctx_->finish(Outcome::Done);
      return;
    }
    for (const QString &line : lines) {
      ctx_->out.result(line);
    }
    ctx_->out.message(QStringLiteral("the read-back differs from %1").arg(path_));
    o.insert(QStringLiteral("verified"), false);
    o.insert(QStringLiteral("differences"), differing);
    ctx_->out.jsonResult(o);
    ctx_->finish(Outcome::Differs);
  }

  // "written" is true even when the read-back differs, since the sets themselves went through.
  // With verifying true, "verified" is left for report() to insert.
  [[nodiscard]] QJsonObject summary(bool verifying) const {
    QJsonObject o{{QStringLiteral("written"), true}, {QStringLiteral("aligned"), aligned_}};
    if (!verifying) {
      o.insert(QStringLiteral("verified"), false);
    }
    // null: written without a backup, as asked.
    o.insert(QStringLiteral("backup"),
             backupPath_.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(backupPath_));
    if (restore_) {
      o.insert(QStringLiteral("restored"), path_);
    }
    return o;
  }

  bool restore_;
  QString path_;
  // Filled by parse() and copied into the procedure's settings; failed() still needs its device
  // type to word a mismatch.
  Configuration file_;
  bool verify_ = true;
  bool align_ = true;
  bool dryRun_ = false;
  bool noBackup_ = false;
  bool aligned_ = false;
  bool stopping_ = false;    // inside a stop: a write that ends now ends before its first set
  bool finishing_ = false;   // a first stop signal came during the write
  bool interrupted_ = false; // a second one ended it
  // Empty until a BackupKept event; the JSON then says null, and an early end offers no restore
  // line.
  QString backupPath_;
  std::unique_ptr<BackupPlace> backupPlace_; // made ready while the encoder is read
  Context *ctx_ = nullptr;
  // The order of these three matters, as members are destroyed last to first: the signals go
  // before the write that stop() calls, and the write before the progress it reports to.
  std::unique_ptr<AlignProgress> progress_;
  std::unique_ptr<procedures::Write> write_;
  std::unique_ptr<StopSignals> stopSignals_;
};

} // namespace

// One class serves both commands. The flag lets the path be missing, words the refusal, marks the
// kind of backup and adds "restored" to the JSON.
std::unique_ptr<CommandBase> makeWriteCommand() { return std::make_unique<WriteCommand>(false); }
std::unique_ptr<CommandBase> makeRestoreCommand() { return std::make_unique<WriteCommand>(true); }

} // namespace ssi::cli
