// ssi-cli-line: every command of ssi-cli, the production line's among them (line_program.h).
#include "cli/runner.h"
#include "production/certificate_pdf.h"

#include <cstring>

int main(int argc, char *argv[]) {
  // Run by a certificate's writing as its PDF writer, before any application exists: the module
  // makes a QGuiApplication of its own.
  if (argc == 2 && std::strcmp(argv[1], ssi::production::kCertificatePdfWriterArgument) == 0) {
    return ssi::production::runCertificatePdfWriter(ssi::production::certificatePdfFolders(), argc,
                                                    argv);
  }
  return ssi::cli::runOnThisMachine(argc, argv, SSI_VERSION, false);
}
