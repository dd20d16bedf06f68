// ssi-cli's line commands: each hands its command line to ssi-cli-line (line_program.h).
#include "command.h"
#include "line_program.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ssi::cli {
namespace {

// Only the pointer is kept, not a copy: main's argv lasts as long as the process. While it is
// null, the hand-over is refused.
char **keptArgv = nullptr;

constexpr const char *kLineProgram = "ssi-cli-line";

// Its own folder first, as the modules are found; then the package's.
std::vector<std::string> lineProgramFolders() {
  std::vector<std::string> folders;
  char self[PATH_MAX];
  // readlink does not end its result with a zero byte, so the string is built from the returned
  // length. /usr/bin/ssi-cli gives the folder /usr/bin; if the link can't be read, only the
  // package's folder is tried.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::string path(self, static_cast<std::size_t>(n));
    folders.push_back(path.substr(0, path.rfind('/')));
  }
  folders.emplace_back(SSI_LINE_PROGRAM_DIR);
  return folders;
}

// Stands in for each line command; the name serves only the error message. parse accepts
// everything, since the program handed over to gets the same whole command line. run reaches its
// message only when the hand-over failed.
class HandOver final : public CommandBase {
public:
  explicit HandOver(const char *name) : name_(name) {}

  std::optional<QString> parse(const Arguments & /*args*/) override { return std::nullopt; }

  void run(Session &session) override {
    const std::string why = handOverToLineProgram();
    session.out.message(
        QStringLiteral("%1 is run by %2: %3")
            .arg(QLatin1String(name_), QLatin1String(kLineProgram), QString::fromStdString(why)));
    session.finish(Outcome::PortProblem);
  }

private:
  const char *name_;
};

} // namespace

void keepCommandLine(char **argv) { keptArgv = argv; }

std::string handOverToLineProgram() {
  if (keptArgv == nullptr) {
    return "no command line to hand over";
  }
  // exec replaces the process image, and output still in stdio's buffers would be lost with it.
  std::fflush(nullptr);
  std::string why;
  std::string searched;
  for (const std::string &folder : lineProgramFolders()) {
    const std::string path = folder + '/' + kLineProgram;
    // execv returns only on failure, so going on from here means that this folder did not work and
    // errno says why.
    execv(path.c_str(), keptArgv);
    if (errno == ENOENT) {
      searched += (searched.empty() ? "" : ", ") + folder;
    } else {
      why += (why.empty() ? "" : "; ") + path + ": " + std::strerror(errno);
    }
  }
  // A program that was found but could not be run matters more than a folder without it: if the
  // first folder lacks it and the second denies permission, only the second is reported. The
  // searched folders are listed when each gave ENOENT.
  return why.empty() ? "not found in " + searched : why;
}

// makeLabelCommand and makeLineViewCommand are also defined beside the real commands, so one
// executable can link either those definitions or these, not both.
std::unique_ptr<CommandBase> makeProgramCommand() { return std::make_unique<HandOver>("program"); }
std::unique_ptr<CommandBase> makeRecordsCommand() { return std::make_unique<HandOver>("records"); }
std::unique_ptr<CommandBase> makeLabelCommand() { return std::make_unique<HandOver>("label"); }
std::unique_ptr<CommandBase> makeCertificateCommand() {
  return std::make_unique<HandOver>("certificate");
}
std::unique_ptr<CommandBase> makeServeCommand() { return std::make_unique<HandOver>("serve"); }
std::unique_ptr<CommandBase> makeLineViewCommand() {
  return std::make_unique<HandOver>("line-view");
}

} // namespace ssi::cli
