// write and restore: a parameter file into the encoder, after a backup of what it held, then read
// back and compared. write --dry-run only shows what would change.
#include "align_step.h"
#include "backups.h"
#include "command.h"
#include "config_diff.h"
#include "encoder_facts.h"
#include "identify_step.h"
#include "stop_signals.h"

#include "config/parameter_file.h"

#include <QJsonObject>

#include <algorithm>

namespace ssi::cli {
namespace {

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
    if (!dryRun_) {
      stopSignals_ = std::make_unique<StopSignals>([this] { stop(); });
    }
    identify_ =
        std::make_unique<IdentifyStep>(ctx, [this](std::int32_t type, std::int32_t programmed) {
          checkEncoder(type, programmed);
        });
  }

private:
  // Half a configuration is worse than none: a write under way is let finish with its read-back
  // unless asked twice. Before the first set there is nothing to finish.
  void stop() {
    if (!write_ || write_->isFinished()) {
      ctx_->out.message(QStringLiteral("stopped before the first set: nothing written"));
      ctx_->finish(Outcome::Interrupted);
      return;
    }
    if (!finishing_) {
      finishing_ = true;
      ctx_->out.message(QStringLiteral("finishing the write; Ctrl+C again to stop at once"));
      return;
    }
    interrupted_ = true;
    ctx_->client.abort();
  }

  // Everything that can be found out before the encoder is changed.
  void checkEncoder(std::int32_t type, std::int32_t programmed) {
    if (type != file_.deviceType) {
      ctx_->out.message(QStringLiteral("%1 is for %2, but the encoder is %3: nothing written")
                            .arg(path_, deviceTypeName(file_.deviceType),
                                 deviceTypeKey(type).isEmpty()
                                     ? QStringLiteral("of unknown type %1").arg(type)
                                     : deviceTypeName(type)));
      ctx_->finish(Outcome::BadInput);
      return;
    }
    if (isMultiturn(type) && programmed == 0 && !align_ && !dryRun_) {
      ctx_->out.message(QStringLiteral("the encoder is not programmed and must be aligned "
                                       "before it is written; run without --no-align"));
      ctx_->finish(Outcome::BadInput);
      return;
    }
    needsAlign_ = isMultiturn(type) && programmed == 0;
    read_ = ctx_->client.readConfiguration(ctx_->options.retries);
    read_->onFinished([this](const client::Result<client::Reading> &r) {
      // An encoder that refuses to tell a value can still be written, without a backup, when
      // the user says so.
      if (!dryRun_ && !noBackup_ && r.status == client::Status::DeviceError) {
        noBackupKept(QStringLiteral("reading the configuration: %1")
                         .arg(QString::fromStdString(client::outcomeText(r))),
                     Outcome::Refused);
        return;
      }
      if ((dryRun_ || r.status != client::Status::DeviceError) &&
          ctx_->failed(r, QStringLiteral("reading the configuration"))) {
        return;
      }
      if (dryRun_) {
        ctx_->finish(reportDiff(ctx_->out, path_, client::compare(file_, r.value)));
        return;
      }
      if (r.ok()) {
        before_ = r.value;
      }
      if (noBackup_) {
        ctx_->out.message(QStringLiteral("no backup kept (--no-backup)"));
      } else if (!keep(r.value)) {
        return;
      }
      if (needsAlign_) {
        align();
      } else {
        write();
      }
    });
  }

  // Nothing is written without a backup of what the encoder held, unless asked: false when none
  // could be kept, and the command has ended.
  bool keep(const client::Reading &reading) {
    const Backup backup = keepBackup(reading, restore_ ? BackupKind::Restore : BackupKind::Write);
    if (backup.path.isEmpty()) {
      noBackupKept(backup.error, Outcome::PortProblem);
      return false;
    }
    backupPath_ = backup.path;
    ctx_->out.note(QStringLiteral("backup of the encoder's configuration: %1").arg(backup.path));
    // Kept all the same: it is what the encoder held, and nothing else holds it.
    if (const auto refusal = checkConfiguration(reading.configuration)) {
      ctx_->out.message(QStringLiteral("warning: the backup breaks a rule (%1), so restore "
                                       "will refuse it")
                            .arg(refusal->text.trimmed()));
    }
    return true;
  }

  void noBackupKept(const QString &why, Outcome outcome) {
    ctx_->out.message(QStringLiteral("no backup of the encoder's configuration can be kept: %1; "
                                     "nothing written (--no-backup writes without one)")
                          .arg(why));
    ctx_->finish(outcome);
  }

  void align() {
    ctx_->out.note(QStringLiteral("the encoder is not programmed: aligning it first"));
    aligned_ = true;
    alignStep_ = std::make_unique<AlignStep>(*ctx_, kAlignWaitSeconds,
                                             [this](const client::Result<client::Ack> &r) {
                                               if (!ctx_->failed(r, QStringLiteral("aligning"))) {
                                                 write();
                                               }
                                             });
  }

  void write() {
    write_ = ctx_->client.writeConfiguration(
        file_, verify_ ? client::Verify::ReadBack : client::Verify::Skip, ctx_->options.retries);
    write_->onFinished([this](const client::Result<client::WriteReport> &r) {
      if (!r.ok()) {
        ctx_->out.message(QStringLiteral("%1: %2").arg(
            QString::fromStdString(client::writeStepText(r.value.step)),
            interrupted_ ? QStringLiteral("stopped by Ctrl+C")
                         : QString::fromStdString(client::outcomeText(r))));
        endedEarly(r.value, r.status);
        ctx_->finish(interrupted_ ? Outcome::Interrupted : outcomeOf(r.status));
        return;
      }
      if (!verify_) {
        ctx_->out.result(QStringLiteral("written (not verified)"));
        ctx_->out.jsonResult(summary(false));
        ctx_->finish(Outcome::Done);
        return;
      }
      report(r.value.differences);
    });
  }

  // The last lines of a write that ended before its verify: what the encoder acknowledged, what
  // it may therefore hold, and how to put back what it held before.
  void endedEarly(const client::WriteReport &report, client::Status status) {
    const auto acknowledged = [&report](client::Value v) {
      return std::find(report.acknowledged.begin(), report.acknowledged.end(), v) !=
             report.acknowledged.end();
    };
    // The set on the wire when the write ended may or may not have been taken, unless the
    // encoder refused it.
    const auto inFlight = [&report, status](client::Value v) {
      if (status == client::Status::DeviceError) {
        return false;
      }
      switch (v) {
      case client::Value::OutputCode:
        return report.step == client::WriteStep::OutputCode;
      case client::Value::Turns:
        return report.step == client::WriteStep::Turns;
      case client::Value::FullScale:
        return report.step == client::WriteStep::FullScale;
      case client::Value::DeviceType:
        break;
      }
      return false;
    };
    QStringList acked;
    QStringList mayHold;
    std::vector<client::Difference> values{
        {client::Value::OutputCode, toWire(file_.outputCode), std::nullopt}};
    if (file_.turns) {
      values.push_back({client::Value::Turns, *file_.turns, std::nullopt});
    }
    values.push_back({client::Value::FullScale, file_.fullScale, std::nullopt});
    for (client::Difference &d : values) {
      if (before_) {
        const client::Reading &b = *before_;
        d.encoder = d.value == client::Value::OutputCode
                        ? std::optional<std::int64_t>(b.outputCodeOnWire)
                    : d.value == client::Value::Turns ? b.configuration.turns
                                                      : b.configuration.fullScale;
      }
      const ShownDifference s = showDifference(d);
      const QString held = before_ ? s.held : QStringLiteral("as before");
      const QString wanted = QStringLiteral("%1 %2").arg(s.key, s.wanted);
      if (acknowledged(d.value)) {
        acked << wanted;
        mayHold << wanted;
      } else if (inFlight(d.value) && held != s.wanted) {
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
      out.message(QStringLiteral("to put back what it held before: ssi-cli restore %1")
                      .arg(backupPath_));
    }
  }

  void report(const std::vector<client::Difference> &differences) {
    QJsonObject differing;
    QStringList lines;
    for (const client::Difference &d : differences) {
      const ShownDifference shown = showDifference(d);
      lines
          << QStringLiteral("%1: wrote %2, read back %3").arg(shown.key, shown.wanted, shown.held);
      differing.insert(shown.key, QJsonObject{{QStringLiteral("written"), shown.wantedJson},
                                              {QStringLiteral("read"), shown.heldJson}});
    }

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
  Configuration file_;
  bool verify_ = true;
  bool align_ = true;
  bool dryRun_ = false;
  bool noBackup_ = false;
  bool needsAlign_ = false;
  bool aligned_ = false;
  bool finishing_ = false;                // a first stop signal came during the write
  bool interrupted_ = false;              // a second one ended it
  std::optional<client::Reading> before_; // what the encoder held, when it could be read
  QString backupPath_;
  Context *ctx_ = nullptr;
  std::unique_ptr<IdentifyStep> identify_;
  client::ReplyPtr<client::Reading> read_;
  client::ReplyPtr<client::WriteReport> write_;
  std::unique_ptr<AlignStep> alignStep_;
  std::unique_ptr<StopSignals> stopSignals_;
};

} // namespace

std::unique_ptr<CommandBase> makeWriteCommand() { return std::make_unique<WriteCommand>(false); }
std::unique_ptr<CommandBase> makeRestoreCommand() { return std::make_unique<WriteCommand>(true); }

} // namespace ssi::cli
