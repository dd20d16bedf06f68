// ssi-cli ports: the serial ports with what the USB bus says of each, the programming cable
// marked, so a user can tell which --port to give.
#include "cli/command.h"
#include "platform/errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace ssi::cli {

namespace {

// Gives both ids as zero-padded, lower-case hex: vendor 0x403 with product 0x6001 becomes
// 0403:6001. If either id is missing the result is empty, which portBlock() prints as no USB
// device and the JSON form turns into null.
QString usbId(const PortDescription &p) {
  if (!p.vendor || !p.product) {
    return {};
  }
  return QStringLiteral("%1:%2")
      .arg(*p.vendor, 4, 16, QLatin1Char('0'))
      .arg(*p.product, 4, 16, QLatin1Char('0'));
}

// A text, or null where the port has none: every object has the same keys.
QJsonValue orNull(const QString &text) {
  // isEmpty() holds for a null QString as well as an empty one, so both become a JSON null.
  return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// The path starts at the left margin and the details are indented by two spaces. Each line ends
// with its own newline, so run() can join blocks without a separator. The serial number is printed
// only beside a complete USB id.
QString portBlock(const PortDescription &p) {
  QString t = p.path;
  if (p.cable) {
    t += QStringLiteral("  (the programming cable)");
  }
  t += '\n';
  const QString usb = usbId(p);
  if (usb.isEmpty()) {
    t += QStringLiteral("  no USB device\n");
  } else {
    t += QStringLiteral("  usb: %1").arg(usb);
    if (!p.serialNumber.isEmpty()) {
      t += QStringLiteral(", serial %1").arg(p.serialNumber);
    }
    t += '\n';
  }
  QStringList said;
  // Manufacturer comes first; a description with exactly the same text is left out, so equal texts
  // print once.
  for (const QString &s : {p.manufacturer, p.description}) {
    if (!s.isEmpty() && !said.contains(s)) {
      said << s;
    }
  }
  if (!said.isEmpty()) {
    t += QStringLiteral("  description: %1\n").arg(said.join(QStringLiteral(", ")));
  }
  if (!p.byPath.isEmpty()) {
    t += QStringLiteral("  by-path: %1\n").arg(p.byPath);
  }
  return t;
}

class PortsCommand final : public CommandBase {
public:
  std::optional<QString> parse(const Arguments &args) override {
    json_ = args.has("--json");
    return std::nullopt;
  }

  void run(Session &s) override {
    QList<PortDescription> ports;
    // Only PortError is turned into an outcome here; the return keeps finish() from being called a
    // second time.
    try {
      ports = s.outside.directory.describePorts();
    } catch (const PortError &e) {
      s.out.message(QStringLiteral("cannot list the serial ports: %1").arg(e.what()));
      s.finish(Outcome::PortProblem);
      return;
    }
    // Either the command's own --json or the session-wide option is enough.
    if (json_ || s.options.json) {
      // With no ports this stays an empty array, and the outcome is still Done.
      QJsonArray list;
      for (const PortDescription &p : std::as_const(ports)) {
        const QString usb = usbId(p);
        list.append(QJsonObject{{QStringLiteral("path"), p.path},
                                {QStringLiteral("usb"), orNull(usb)},
                                {QStringLiteral("serial_number"), orNull(p.serialNumber)},
                                {QStringLiteral("description"), orNull(p.description)},
                                {QStringLiteral("manufacturer"), orNull(p.manufacturer)},
                                {QStringLiteral("by_path"), orNull(p.byPath)},
                                {QStringLiteral("cable"), p.cable}});
      }
      s.out.text(QString::fromUtf8(
          jsonLine(QJsonObject{{QStringLiteral("schema"), 1}, {QStringLiteral("ports"), list}}) +
          '\n'));
      s.finish(Outcome::Done);
      return;
    }
    // Finding no port is not a failure: the note is given, the text stays empty and the command
    // ends as Done.
    if (ports.isEmpty()) {
      s.out.note(QStringLiteral("no serial ports found"));
    }
    QString t;
    for (const PortDescription &p : std::as_const(ports)) {
      t += portBlock(p);
    }
    s.out.text(t);
    s.finish(Outcome::Done);
  }

private:
  bool json_ = false;
};

} // namespace

std::unique_ptr<CommandBase> makePortsCommand() { return std::make_unique<PortsCommand>(); }

} // namespace ssi::cli
