// ssi-cli: the command line of the encoder programmer. The production line's commands are run by
// ssi-cli-line (line_program.h).
#include "cli/line_program.h"
#include "cli/runner.h"
#include "production/certificate_pdf.h"

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[]) {
  ssi::cli::keepCommandLine(argv);
  // Run by a certificate's writing as its PDF writer, which ssi-cli-line holds.
  if (argc == 2 && std::strcmp(argv[1], ssi::production::kCertificatePdfWriterArgument) == 0) {
    const std::string why = ssi::cli::handOverToLineProgram();
    std::fprintf(stderr, "certificates are written by ssi-cli-line: %s\n", why.c_str());
    return 70;
  }
  // The command has closed its port and its log and said all it had to say: what is left to tear
  // down (the application, Qt's globals) shows nobody anything, so the process ends at once.
  return ssi::cli::runOnThisMachine(argc, argv, SSI_VERSION, true);
}
