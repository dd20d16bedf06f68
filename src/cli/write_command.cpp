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
                                                   writeOutputCode();
                                                 }
                                               });
      return;
    }
    writeOutputCode();
  }

  void writeOutputCode() {
    ack_ = ctx_->client.setOutputCode(toWire(file_.outputCode));
    ack_->onFinished([this](const client::Result<client::Ack> &r) {
      if (ctx_->failed(r, QStringLiteral("writing the output code"))) {
        return;
      }
      if (file_.turns) {
        writeTurns();
      } else {
        writeFullScale();
      }
    });
  }

  void writeTurns() {
    ack_ = ctx_->client.setTurns(static_cast<std::int32_t>(*file_.turns));
    ack_->onFinished([this](const client::Result<client::Ack> &r) {
      if (!ctx_->failed(r, QStringLiteral("writing the turns"))) {
        writeFullScale();
      }
    });
  }

  void writeFullScale() {
    ack_ = ctx_->client.setFullScale(static_cast<std::uint32_t>(file_.fullScale));
    ack_->onFinished([this](const client::Result<client::Ack> &r) {
      if (ctx_->failed(r, QStringLiteral("writing the full scale"))) {
        return;
      }
      if (verify_) {
        readBack();
        return;
      }
      ctx_->out.result(QStringLiteral("written (not verified)"));
      ctx_->out.jsonResult(summary(false));
      ctx_->finish(Outcome::Done);
    });
  }

  void readBack() {
    read_ = ctx_->client.readConfiguration();
    read_->onFinished([this](const client::Result<client::Configuration> &r) {
      if (ctx_->failed(r, QStringLiteral("reading back"))) {
        return;
      }
      compare(r.value);
    });
  }

  void compare(const client::Configuration &got) {
    QJsonObject differences;
    QStringList lines;
    const auto differ = [&](const char *key, const QString &wrote, const QString &read) {
      if (wrote != read) {
        lines << QStringLiteral("%1: wrote %2, read back %3").arg(QLatin1String(key), wrote, read);
        differences.insert(QLatin1String(key), QJsonObject{{QStringLiteral("written"), wrote},
                                                           {QStringLiteral("read"), read}});
      }
    };
    differ("device", deviceTypeKey(file_.deviceType), deviceTypeKey(got.deviceType));
    const auto gotCode = outputCodeFromWire(got.outputCode);
    differ("output_code", outputCodeKey(file_.outputCode),
           gotCode ? outputCodeKey(*gotCode) : QString::number(got.outputCode));
    if (file_.turns) {
      differ("turns", QString::number(*file_.turns),
             got.turns ? QString::number(*got.turns) : QStringLiteral("nothing"));
    }
    differ("full_scale", QString::number(file_.fullScale), QString::number(got.fullScale));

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
    o.insert(QStringLiteral("differences"), differences);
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
  client::ReplyPtr<client::Ack> ack_;
  client::ReplyPtr<client::Configuration> read_;
  std::unique_ptr<AlignStep> alignStep_;
};

} // namespace

std::unique_ptr<CommandBase> makeWriteCommand() { return std::make_unique<WriteCommand>(); }

} // namespace ssi::cli
