// The production line's commands (program, records, label, certificate, line-view, serve) need Qt
// SQL, Network, HttpServer and WebSockets, zint and libsodium; the encoder's own commands need none
// of them, and a write that loads them all pays some two milliseconds before its first byte. So
// ssi-cli links only what the encoder's commands need and hands a line command, with its whole
// command line, to ssi-cli-line: the same commands, everything linked, in the same process
// (exec), beside ssi-cli or in the package's own folder.
#pragma once

#include <string>

namespace ssi::cli {

// The command line as main() got it, for the hand-over.
void keepCommandLine(char **argv);
// Runs ssi-cli-line in this process with the kept command line; returns only when it cannot,
// with why.
[[nodiscard]] std::string handOverToLineProgram();

} // namespace ssi::cli
