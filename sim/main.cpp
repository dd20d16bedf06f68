// ssi-encoder-sim: a simulated SSI encoder on a pseudo-terminal.
#include "cli.h"
#include "pty_runner.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>

namespace {

// The handlers only write a byte to the runner's wake pipe (write() is async-signal-safe); the
// runner's loop does the work.
std::atomic<sim::PtyRunner *> gRunner{nullptr};
// A handler can interrupt the very thread that holds a lock, so an atomic built on a lock could
// hang there.
static_assert(std::atomic<sim::PtyRunner *>::is_always_lock_free);

// Taking the request as a template argument gives each signal a plain function, which is what
// sigaction() accepts.
template <void (sim::PtyRunner::*request)()> void onSignal(int) {
  // The write in the handler may change errno under the interrupted code, which may be about to
  // read it.
  const int savedErrno = errno;
  if (sim::PtyRunner *runner = gRunner.load()) {
    (runner->*request)();
  }
  errno = savedErrno;
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

} // namespace

int main(int argc, char **argv) {
  const sim::CommandLine cl = sim::parseCommandLine({argv + 1, argv + argc});
  if (cl.action == sim::CommandLine::Action::Version) {
    std::puts("ssi-encoder-sim " SSI_VERSION);
    return 0;
  }
  if (cl.action == sim::CommandLine::Action::Help) {
    std::fputs(sim::usageText(), stdout);
    return 0;
  }
  if (cl.action == sim::CommandLine::Action::Error) {
    std::fprintf(stderr, "ssi-encoder-sim: %s\n\n%s", cl.error.c_str(), sim::usageText());
    return 2;
  }

  // -q: the runner's lines go nowhere; errors are written by this function itself.
  std::ostream nowhere(nullptr);
  sim::PtyRunner runner(cl.options, cl.quiet ? nowhere : std::cerr);
  std::string error;
  if (!runner.open(error)) {
    std::fprintf(stderr, "ssi-encoder-sim: %s\n", error.c_str());
    return 1;
  }
  gRunner = &runner;
  install(SIGINT, onSignal<&sim::PtyRunner::requestStop>);
  install(SIGTERM, onSignal<&sim::PtyRunner::requestStop>);
  install(SIGUSR1, onSignal<&sim::PtyRunner::requestSwap>);
  install(SIGUSR2, onSignal<&sim::PtyRunner::requestPull>);
  std::signal(SIGPIPE, SIG_IGN);

  std::printf("%s\n", runner.slavePath().c_str());
  std::fflush(stdout);

  const sim::PtyRunner::Stop stop = runner.run();
  gRunner = nullptr;
  if (stop == sim::PtyRunner::Stop::Failed) {
    return 1;
  }
  if (cl.options.verbose) {
    std::cerr << (stop == sim::PtyRunner::Stop::Pulled ? "pseudo-terminal closed\n" : "stopped\n");
  }
  return 0;
}
