#include "command.h"

#include "exit_codes.h"

#include <array>

namespace ssi::cli {
namespace {

const std::array kCommands{
    CommandEntry{"identify", "", "Asks the device type and the programmed flag and prints both.",
                 makeIdentifyCommand},
    CommandEntry{"read", "",
                 "Reads the whole configuration: device, output code, full scale, turns\n"
                 "(multiturn), counts per turn (multiturn) and the programmed flag.",
                 makeReadCommand},
    CommandEntry{"save", "FILE",
                 "Reads the configuration and writes it to FILE as a parameter file.",
                 makeSaveCommand},
    CommandEntry{"write", "FILE [--no-verify] [--no-align]",
                 "Checks FILE and that the encoder is of its device type, then writes the\n"
                 "output code, the turns (multiturn) and the full scale, each after the\n"
                 "previous acknowledgement, and reads the configuration back to compare\n"
                 "every value (not with --no-verify). An unprogrammed multiturn encoder is\n"
                 "aligned first (turn its shaft); with --no-align it is refused instead.",
                 makeWriteCommand},
    CommandEntry{"position", "[--follow] [--period MS] [--count N]",
                 "Reads the position once. With --follow, a reading every MS milliseconds\n"
                 "(default and least: the link's minimum period) until Ctrl+C or N readings,\n"
                 "one line each: milliseconds since the first request, position.",
                 makePositionCommand},
    CommandEntry{"align", "[--wait S]",
                 "Aligns an unprogrammed multiturn encoder while its shaft is turned; waits\n"
                 "for the encoder's answer at most S seconds (default 60).",
                 makeAlignCommand},
    CommandEntry{"speed", "BPS",
                 "Changes the link speed: the encoder acknowledges at the old speed, then\n"
                 "both switch. BPS is one of 1200, 2400, 4800, 9600, 19200, 38400, 57600,\n"
                 "115200.",
                 makeSpeedCommand},
};

} // namespace

std::span<const CommandEntry> commandTable() { return kCommands; }

const CommandEntry *findCommand(const QString &name) {
  for (const CommandEntry &c : kCommands) {
    if (name == QLatin1String(c.name)) {
      return &c;
    }
  }
  return nullptr;
}

bool Context::failed(const client::Outcome &outcome, const QString &doing) {
  if (outcome.ok()) {
    return false;
  }
  out.message(doing + ": " + QString::fromStdString(client::outcomeText(outcome)));
  finish(exitCodeFor(outcome.status));
  return true;
}

} // namespace ssi::cli
