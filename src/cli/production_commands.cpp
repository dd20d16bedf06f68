/*
 * Keeps one fixed table of commands and hands it out in two ways: whole, as a span, and by name,
 * as a pointer to one row. A row joins a command's texts to the function that carries it out, so a
 * caller that has found a row needs nothing else to run it. Both ways lead into the same table,
 * which lasts as long as the program, so the caller must not free what it gets.
 */
#include "production_commands.h"

#include <array>

namespace ssi::cli {
namespace {

// The size is deduced from the rows, so a command is added by adding a row; the order here is the
// order the span gives.
const std::array kProductionCommands{
    ProductionCommand{
        "program",
        "FILE [--port DEVICE]... [--count N] [--station NAME]... [--record DB] [--ask-serial]",
        "Production programming: one station per --port (without one, every cable found\n"
        "by its USB identity), all in parallel. Each station waits for an encoder, checks\n"
        "its type against FILE, aligns an unprogrammed multiturn encoder (turn its shaft),\n"
        "writes FILE, reads back and compares, records the result, prints one line, and\n"
        "waits until the encoder is unplugged before the next one; an encoder still\n"
        "connected is never programmed twice. --station names the stations in the order\n"
        "of the ports (default A, B, C, ...). --ask-serial reads each encoder's serial\n"
        "number as a line from standard input first. --count N stops after N encoders in\n"
        "all, whatever their result; otherwise Ctrl+C stops (once: after the encoders\n"
        "being programmed; twice: at once). A summary ends the run. Records go to DB: an\n"
        "SQLite file (default ssi-records.sqlite) or postgresql://USER@HOST[:PORT]/DB\n"
        "(the password from PGPASSWORD or ~/.pgpass, never on the command line).\n"
        "Exit status: 0 every encoder programmed and verified, 1 not, 2 bad command line\n"
        "or file, 3 a port or the records cannot be opened (nothing was sent).",
        runProgram},
    ProductionCommand{"records", "[--record DB] [--since DATE] [--csv]",
                      "Lists the production records (from DATE on: 2026-12-15 or\n"
                      "2026-12-15T08:30, UTC unless an offset is given), or writes them as\n"
                      "CSV for a spreadsheet. Exit status 3 when the records cannot be read.",
                      runRecords},
};

} // namespace

std::span<const ProductionCommand> productionCommands() { return kProductionCommands; }

// Compares the whole name with case: "records" finds the second row, while "Records" and "record"
// give null, which the caller must check for.
const ProductionCommand *findProductionCommand(const QString &name) {
  for (const ProductionCommand &c : kProductionCommands) {
    if (name == QLatin1String(c.name)) {
      return &c;
    }
  }
  return nullptr;
}

} // namespace ssi::cli
