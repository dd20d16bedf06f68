// The manual (--help, and the man page made from it) written from the command table.
#include "command.h"
#include "runner.h"

#include "protocol/device_types.h"

namespace ssi::cli {
namespace {

// "--period MS" or "--follow"; "[--station NAME]..." in a synopsis.
QString optionWords(const OptionSpec &o) {
  if (o.optionalValue) {
    return QStringLiteral("%1[=%2]").arg(QLatin1String(o.name), QLatin1String(o.value));
  }
  return o.value == nullptr
             ? QLatin1String(o.name)
             : QStringLiteral("%1 %2").arg(QLatin1String(o.name), QLatin1String(o.value));
}

// Options as a list: the name in a column, its help beside it.
QString optionList(std::span<const OptionSpec> options, int indent) {
  constexpr int kColumn = 16;
  const QString pad(indent + kColumn, ' ');
  QString t;
  for (const OptionSpec &o : options) {
    const QStringList lines = QString::fromLatin1(o.help).split('\n');
    t += QString(indent, ' ') + optionWords(o).leftJustified(kColumn - 1) + ' ' + lines.first() +
         '\n';
    for (qsizetype i = 1; i < lines.size(); ++i) {
      t += pad + lines[i] + '\n';
    }
  }
  return t;
}

QString synopsis(const CommandEntry &c) {
  QString t = QLatin1String(c.name);
  if (*c.operands != '\0') {
    t += ' ' + QLatin1String(c.operands);
  }
  for (const OptionSpec &o : c.options) {
    t += QStringLiteral(" [%1]").arg(optionWords(o));
    if (o.repeats) {
      t += QLatin1String("...");
    }
  }
  return t;
}

// What each device type can hold, from the same limits the encoder and the window apply.
QString valueRanges() {
  QString t = QStringLiteral("Values:\n");
  std::int32_t minFullScale = 2;
  for (const DeviceTypeRow &d : kDeviceTypes) {
    const DeviceLimits &limits = d.limits;
    minFullScale = limits.minFullScale;
    QString line = QStringLiteral("  %1: full_scale %2 to %3")
                       .arg(QLatin1String(d.key.data(), static_cast<qsizetype>(d.key.size())))
                       .arg(limits.minFullScale)
                       .arg(limits.maxFullScale);
    if (d.multiturn()) {
      line += QStringLiteral(", turns 1 to %1").arg(limits.maxTurns);
    }
    t += line + QLatin1Char('\n');
  }
  t += QStringLiteral(
           "  With \"gray\" the full scale is a power of 2 (%1, 4, 8, ...). The turns are a\n"
           "  power of 2; the full scale is at least the turns and at most %2 times the\n"
           "  turns (counts per turn).\n")
           .arg(minFullScale)
           .arg(DeviceLimits::kMaxCountsPerTurn);
  return t;
}

} // namespace

QString helpText() {
  QString t = QStringLiteral("Usage: ssi-cli");
  for (const OptionSpec &o : globalOptions()) {
    t += QStringLiteral(" [%1]").arg(optionWords(o));
  }
  t += QStringLiteral(
      " COMMAND [ARGS]\n"
      "Reads, saves, writes and verifies an SSI absolute rotary encoder over its programming "
      "cable.\n\n"
      "Commands:\n");
  for (const CommandEntry &c : commandTable()) {
    t += QStringLiteral("  %1\n").arg(synopsis(c));
    for (const QString &line : QString::fromLatin1(c.help).split('\n')) {
      t += QStringLiteral("      %1\n").arg(line);
    }
    t += optionList(c.options, 6);
  }
  t += QStringLiteral("\nOptions:\n");
  t += optionList(globalOptions(), 2);
  t += QStringLiteral(
      "  -h, --help      show this manual\n"
      "  --version       show the version\n"
      "\n"
      "Results go to standard output, messages for people to standard error.\n"
      "\n"
      "Parameter files:\n"
      "  A JSON object: \"device\" (");
  t += QString::fromStdString(deviceKeyList("\""));
  t += QStringLiteral(
      "),\n"
      "  \"output_code\" (\"gray\" or \"binary\"), \"full_scale\" (an integer) and, for the\n"
      "  multiturn types only, \"turns\" (an integer). \"programmed\" and \"counts_per_turn\",\n"
      "  written by save and read --json, are accepted and ignored, so the output of\n"
      "  read --json can be given to write. A key given twice, or a path that is no\n"
      "  regular file (a FIFO, a device, a folder), is refused.\n"
      "\n");
  t += valueRanges();
  t += QStringLiteral(
      "\n"
      "Exit status:\n"
      "  0   done (and verified)\n"
      "  1   the encoder refused (its device error text is printed) or the read-back\n"
      "      differs (every differing value is printed)\n"
      "  2   bad command line or bad parameter file, or a file for another device type\n"
      "      (nothing was sent that changes the encoder)\n"
      "  3   the port is missing, busy or not permitted, or the link was lost\n"
      "  4   no answer within the time-out\n"
      "  130 stopped by Ctrl+C or SIGTERM before it was done (a write says which\n"
      "      values went out and the restore that puts back the backup)\n"
      "\n"
      "Examples:\n"
      "  ssi-cli --port /dev/ttyUSB0 read\n"
      "  ssi-cli save encoder.json\n"
      "  ssi-cli write encoder.json\n"
      "  ssi-cli diff encoder.json\n"
      "  ssi-cli restore\n"
      "  ssi-cli position --follow --period 100\n"
      "  ssi-cli program encoder.json --port /dev/ttyUSB0 --port /dev/ttyUSB1 --ask-serial\n"
      "  ssi-cli records --since 2026-12-15 --csv > batch.csv\n");
  return t;
}

} // namespace ssi::cli
