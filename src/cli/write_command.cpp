// write: a parameter file into the encoder, then read back and compared.
#include "align_step.h"
#include "command.h"
#include "encoder_facts.h"
#include "identify_step.h"

#include "config/parameter_file.h"

#include <QJsonObject>

namespace ssi::cli {
namespace {

constexpr int kAlignWaitSeconds = 60;

// A differing value as the command prints it: its parameter-file key, what was written and what
// the encoder holds.
struct Shown {
  QString key;
  QString wrote;
  QString read;
};

QString outputCodeText(std::int64_t wire) {
  const auto code = outputCodeFromWire(static_cast<std::int32_t>(wire));
  return code ? outputCodeKey(*code) : QString::number(wire);
}

Shown show(const client::Difference &d) {
  const std::int64_t held = d.encoder.value_or(0);
  switch (d.value) {
  case client::Value::DeviceType:
    return {QStringLiteral("device"), deviceTypeKey(static_cast<std::int32_t>(d.wanted)),
            deviceTypeKey(static_cast<std::int32_t>(held))};
  case client::Value::OutputCode:
    return {QStringLiteral("output_code"), outputCodeText(d.wanted), outputCodeText(held)};
  case client::Value::Turns:
    return {QStringLiteral("turns"), QString::number(d.wanted),
            d.encoder ? QString::number(held) : QStringLiteral("nothing")};
  case client::Value::FullScale:
    break;
  }
  return {QStringLiteral("full_scale"), QString::number(d.wanted), QString::number(held)};
}

class WriteCommand final : public Command {
public:
  std::optional<QString> parse(const Arguments &args) override {
    path_ = args.operands.value(0);
    verify_ = !args.has("--no-verify");
    align_ = !args.has("--no-align");
    // The whole file is checked before the port is opened.
    ParseResult file = readParameterFile(path_);
    if (!file.ok()) {
      return file.error;
    }
    file_ = *file.configuration;
    return std::nullopt;
  }

  void start(Context &ctx) override {
    ctx_ = &ctx;
    identify_ =
        std::make_unique<IdentifyStep>(ctx, [this](std::int32_t type, std::int32_t programmed) {
          checkEncoder(type, programmed);
        });
  }

private:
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
    if (isMultiturn(type) && programmed == 0) {
      if (!align_) {
        ctx_->out.message(QStringLiteral("the encoder is not programmed and must be aligned "
                                         "before it is written; run without --no-align"));
        ctx_->finish(Outcome::BadInput);
        return;
      }
      ctx_->out.message(QStringLiteral("the encoder is not programmed: aligning it first"));
      aligned_ = true;
      alignStep_ = std::make_unique<AlignStep>(*ctx_, kAlignWaitSeconds,
                                               [this](const client::Result<client::Ack> &r) {
                                                 if (!ctx_->failed(r, QStringLiteral("aligning"))) {
                                                   write();
                                                 }
                                               });
      return;
    }
    write();
  }

  void write() {
    write_ = ctx_->client.writeConfiguration(file_, verify_ ? client::Verify::ReadBack
                                                            : client::Verify::Skip);
    write_->onFinished([this](const client::Result<client::WriteReport> &r) {
      if (ctx_->failed(r, QString::fromStdString(client::writeStepText(r.value.step)))) {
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

  void report(const std::vector<client::Difference> &differences) {
    QJsonObject differing;
    QStringList lines;
    for (const client::Difference &d : differences) {
      const Shown shown = show(d);
      lines << QStringLiteral("%1: wrote %2, read back %3").arg(shown.key, shown.wrote, shown.read);
      differing.insert(shown.key, QJsonObject{{QStringLiteral("written"), shown.wrote},
                                              {QStringLiteral("read"), shown.read}});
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
    return o;
  }

  QString path_;
  Configuration file_;
  bool verify_ = true;
  bool align_ = true;
  bool aligned_ = false;
  Context *ctx_ = nullptr;
  std::unique_ptr<IdentifyStep> identify_;
  client::ReplyPtr<client::WriteReport> write_;
  std::unique_ptr<AlignStep> alignStep_;
};

} // namespace

std::unique_ptr<CommandBase> makeWriteCommand() { return std::make_unique<WriteCommand>(); }

} // namespace ssi::cli
