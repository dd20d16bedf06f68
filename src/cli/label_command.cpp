// ssi-cli label: a verified encoder's label again, from its record: to the label printer, or drawn
// into a PNG.
#include "cli/command.h"
#include "production/label.h"
#include "production/records.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace ssi::cli {

namespace {

// A serial number as it is shown: control characters as \xNN, so a message cannot be made to
// say something else.
QString shown(const QString &text) {
  // A line feed comes out as \x0a: two hex digits, padded with a zero. Other characters pass
  // unchanged.
  QString out;
  for (const QChar c : text) {
    if (c.category() == QChar::Other_Control) {
      out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
    } else {
      out += c;
    }
  }
  return out;
}

// Looks up the verified record of one serial number, then either writes its label as a PNG or
// prints it. With both --png and a printer given, the PNG wins and nothing is printed. The printer
// answers through a callback that uses store_ and device_, so both are members and still exist if
// the answer comes after run has returned.
class LabelCommand final : public CommandBase {
public:
  std::optional<QString> parse(const Arguments &args) override {
    serial_ = args.operands.value(0);
    record_ = args.value("--record").value_or(QString::fromLatin1(production::kDefaultRecordPath));
    png_ = args.value("--png").value_or(QString());
    // An empty png_ means "no PNG" from here on, so --png without a name has to be refused, or the
    // label would go to the printer instead.
    if (args.has("--png") && png_.isEmpty()) {
      return QStringLiteral("--png needs a file name (see ssi-cli --help)");
    }
    if (const auto printer = args.value("--label-printer")) {
      QString error;
      printer_ = production::parseLabelPrinter(*printer, error);
      if (!printer_) {
        return QStringLiteral("--label-printer: ") + error;
      }
    }
    // run relies on this check: when png_ is empty it dereferences printer_ without testing it.
    if (png_.isEmpty() && !printer_) {
      return QStringLiteral("label needs --label-printer (or \"label_printer\" in the settings "
                            "file), or --png FILE (see ssi-cli --help)");
    }
    return std::nullopt;
  }

  void run(Session &s) override {
    const auto refuse = [&s](const QString &message, Outcome outcome) {
      s.out.message(message);
      s.finish(outcome);
    };
    const auto target = recordTargetOf(s, record_);
    if (!target) {
      return;
    }
    QString error;
    // A missing SQLite file is refused before open is tried, with a message that names the path.
    // Other kinds of target go straight to open.
    if (target->kind == production::RecordTarget::Kind::Sqlite &&
        !QFileInfo::exists(target->path)) {
      return refuse(QStringLiteral("no records at %1").arg(target->path), Outcome::PortProblem);
    }
    store_ = production::RecordStore::open(*target, error);
    if (!store_) {
      return refuse(error, Outcome::PortProblem);
    }
    const auto record = store_->verifiedRecord(serial_, error);
    if (!record) {
      // An empty error means that the lookup worked but found no verified record; otherwise error
      // says why the lookup failed. Both end as BadInput.
      return refuse(error.isEmpty() ? QStringLiteral("serial %1 was never verified in the records "
                                                     "at %2: it has no label")
                                          .arg(shown(serial_), target->describe())
                                    : error,
                    Outcome::BadInput);
    }
    const production::LabelFacts facts = production::labelFacts(*record);
    if (!png_.isEmpty()) {
      const QByteArray png = production::labelPng(facts, error);
      QSaveFile file(png_);
      // The order matters: each step runs only if the one before it succeeded. QSaveFile writes to
      // a temporary file and replaces the target at commit, so a failure on the way leaves an
      // existing PNG as it was. An empty png is reported with the text from labelPng, the other
      // failures with the file's own.
      if (png.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(png) != png.size() ||
          !file.commit()) {
        return refuse(png.isEmpty()
                          ? error
                          : QStringLiteral("cannot write %1: %2").arg(png_, file.errorString()),
                      Outcome::PortProblem);
      }
      s.out.message(QStringLiteral("the label of %1 (record %2) is in %3")
                        .arg(shown(serial_), facts.recordId, png_));
      s.finish(Outcome::Done);
      return;
    }
    device_ = production::makeLabelPrinter(*printer_, s.outside.timers);
    // The record is copied into the callback because the local one ends with run. The copy, with
    // its label field set to the result, is appended to the store, so a failed print is recorded
    // as well as a good one.
    device_->print(production::labelZpl(facts), [this, &s, printed = *record](const QString &why) {
      production::Record r = printed;
      r.label = QLatin1String(why.isEmpty() ? "printed" : "not printed");
      QString error;
      // The outcome follows the print alone. A label that was printed but could not be recorded
      // adds the store's error as a message and still ends as Done.
      const bool kept = store_->append(r, error);
      if (!why.isEmpty()) {
        s.out.message(QStringLiteral("the label of %1 was not printed: %2: %3")
                          .arg(shown(serial_), device_->describe(), why));
        if (!kept) {
          s.out.message(error);
        }
        s.finish(Outcome::PortProblem);
        return;
      }
      s.out.message(
          QStringLiteral("the label of %1 (record %2) went to %3")
              .arg(shown(serial_), production::labelFacts(r).recordId, device_->describe()));
      if (!kept) {
        s.out.message(error);
      }
      s.finish(Outcome::Done);
    });
  }

private:
  QString serial_;
  QString record_;
  QString png_;
  std::optional<production::LabelPrinterTarget> printer_;
  std::unique_ptr<production::RecordStore> store_;
  std::unique_ptr<production::LabelPrinter> device_;
};

} // namespace

std::unique_ptr<CommandBase> makeLabelCommand() { return std::make_unique<LabelCommand>(); }

} // namespace ssi::cli
