#include "command.h"
#include "production_commands.h"
#include "runner.h"

namespace ssi::cli {

QString helpText() {
  QString t;
  t += QStringLiteral(
      "Usage: ssi-cli [--port DEVICE] [--baud BPS] [--timeout MS] [--log FILE] [--json] "
      "COMMAND [ARGS]\n"
      "Reads, saves, writes and verifies an SSI absolute rotary encoder over its programming "
      "cable.\n\n"
      "Commands:\n");
  for (const CommandEntry &c : commandTable()) {
    t += QStringLiteral("  %1 %2\n").arg(QLatin1String(c.name), QLatin1String(c.synopsis));
    for (const QString &line : QString::fromLatin1(c.help).split(QLatin1Char('\n'))) {
      t += QStringLiteral("      %1\n").arg(line);
    }
  }
  for (const ProductionCommand &c : productionCommands()) {
    t += QStringLiteral("  %1 %2\n").arg(QLatin1String(c.name), QLatin1String(c.synopsis));
    for (const QString &line : QString::fromLatin1(c.help).split(QLatin1Char('\n'))) {
      t += QStringLiteral("      %1\n").arg(line);
    }
  }
  t += QStringLiteral(
      "\nOptions:\n"
      "  --port DEVICE   the serial device (/dev/ttyUSB0, a pseudo-terminal, ...). Without it\n"
      "                  the programming cable is found by its USB identity (0403:6001,\n"
      "                  serial FTBRIONBA).\n"
      "  --baud BPS      the speed the encoder talks at now (default 9600)\n"
      "  --timeout MS    time-out of one answer in milliseconds (default 1000)\n"
      "  --log FILE      every frame sent and received, one line each: milliseconds since\n"
      "                  start, direction (-> sent, <- received), the bytes in hex, meaning\n"
      "  --json          the result as one JSON object on standard output (position\n"
      "                  --follow: one object a reading)\n"
      "  -h, --help      show this manual\n"
      "  --version       show the version\n"
      "\n"
      "Results go to standard output, messages for people to standard error.\n"
      "\n"
      "Parameter files:\n"
      "  A JSON object: \"device\" (\"singleturn\", \"multiturn24\" or \"multiturn26\"),\n"
      "  \"output_code\" (\"gray\" or \"binary\"), \"full_scale\" (an integer) and, for the\n"
      "  multiturn types only, \"turns\" (an integer). \"programmed\" and \"counts_per_turn\",\n"
      "  written by save and read --json, are accepted and ignored, so the output of\n"
      "  read --json can be given to write.\n"
      "\n"
      "Exit status:\n"
      "  0   done (and verified)\n"
      "  1   the encoder refused (its device error text is printed) or the read-back\n"
      "      differs (every differing value is printed)\n"
      "  2   bad command line or bad parameter file, or a file for another device type\n"
      "      (nothing was sent that changes the encoder)\n"
      "  3   the port is missing, busy or not permitted, or the link was lost\n"
      "  4   no answer within the time-out\n"
      "\n"
      "Examples:\n"
      "  ssi-cli --port /dev/ttyUSB0 read\n"
      "  ssi-cli save encoder.json\n"
      "  ssi-cli write encoder.json\n"
      "  ssi-cli position --follow --period 100\n"
      "  ssi-cli program encoder.json --port /dev/ttyUSB0 --port /dev/ttyUSB1 --ask-serial\n"
      "  ssi-cli records --since 2026-12-15 --csv > batch.csv\n");
  return t;
}

} // namespace ssi::cli
