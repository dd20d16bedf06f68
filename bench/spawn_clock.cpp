// Times a program from its spawn to its exit, and through the preloaded port clock
// (libport_clock.so) its first byte out to the port and its last byte in. No Qt.
//
// usage: spawn_clock PRELOAD DEVICE FIGURES -- PROGRAM [ARG ...]
//   PRELOAD  libport_clock.so, loaded into PROGRAM alone; DEVICE the port whose bytes count
//            (a program that never opens it is timed from spawn to exit only); FIGURES the file
//            the line of figures is written to, "-" for standard output
//
// The program's standard streams are this one's. The line of figures:
//   status=N spawn_to_exit_ms=... spawn_to_first_out_ms=... first_out_to_last_in_ms=...
//   last_in_to_exit_ms=... bytes_out=N bytes_in=N writes=N reads=N turnarounds=N
//   turnaround_sum_ms=... turnaround_max_ms=...
// the port's figures as -1 when nothing went out. A turnaround is the time from a read that gave
// bytes to the next write: the program's own time between an answer and the next request.
#include "port_clock.h"

#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

double ms(std::int64_t from, std::int64_t to) { return static_cast<double>(to - from) / 1e6; }

} // namespace

int main(int argc, char **argv) {
  if (argc < 6 || std::strcmp(argv[4], "--") != 0) {
    std::fprintf(stderr, "usage: spawn_clock PRELOAD DEVICE FIGURES -- PROGRAM [ARG ...]\n");
    return 2;
  }
  char **program = argv + 5;
  const int shared = memfd_create("port_clock", 0); // inherited by the program
  if (shared < 0 || ftruncate(shared, sizeof(port_clock::Times)) != 0) {
    std::perror("spawn_clock: memfd");
    return 1;
  }
  void *page =
      mmap(nullptr, sizeof(port_clock::Times), PROT_READ | PROT_WRITE, MAP_SHARED, shared, 0);
  if (page == MAP_FAILED) {
    std::perror("spawn_clock: mmap");
    return 1;
  }
  auto *times = static_cast<port_clock::Times *>(page);

  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back(std::string("LD_PRELOAD=") + argv[1]);
  env.push_back(std::string(port_clock::kDeviceVariable) + "=" + argv[2]);
  env.push_back(std::string(port_clock::kFdVariable) + "=" + std::to_string(shared));
  std::vector<char *> envp;
  for (std::string &e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  pid_t pid = 0;
  times->spawnNs = port_clock::nowNs();
  const int spawned = posix_spawn(&pid, program[0], nullptr, nullptr, program, envp.data());
  if (spawned != 0) {
    std::fprintf(stderr, "spawn_clock: %s: %s\n", program[0], std::strerror(spawned));
    return 2;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  times->exitNs = port_clock::nowNs();

  const port_clock::Times t = *times;
  std::FILE *out = std::strcmp(argv[3], "-") == 0 ? stdout : std::fopen(argv[3], "w");
  if (out == nullptr) {
    std::perror("spawn_clock: the figures' file");
    return 1;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(out, "status=%d spawn_to_exit_ms=%.3f", code, ms(t.spawnNs, t.exitNs));
  if (t.firstOutNs != 0 && t.lastInNs != 0) {
    std::fprintf(
        out, " spawn_to_first_out_ms=%.3f first_out_to_last_in_ms=%.3f last_in_to_exit_ms=%.3f",
        ms(t.spawnNs, t.firstOutNs), ms(t.firstOutNs, t.lastInNs), ms(t.lastInNs, t.exitNs));
  } else {
    std::fprintf(out, " spawn_to_first_out_ms=-1 first_out_to_last_in_ms=-1 last_in_to_exit_ms=-1");
  }
  int turnarounds = 0;
  std::int64_t sumNs = 0;
  std::int64_t maxNs = 0;
  for (std::int64_t i = 1; i < t.events; ++i) {
    if (t.eventBytes[i - 1] < 0 && t.eventBytes[i] > 0) {
      const std::int64_t ns = t.eventNs[i] - t.eventNs[i - 1];
      ++turnarounds;
      sumNs += ns;
      maxNs = std::max(maxNs, ns);
    }
  }
  std::fprintf(out,
               " bytes_out=%lld bytes_in=%lld writes=%lld reads=%lld turnarounds=%d"
               " turnaround_sum_ms=%.3f turnaround_max_ms=%.3f\n",
               static_cast<long long>(t.bytesOut), static_cast<long long>(t.bytesIn),
               static_cast<long long>(t.writesOut), static_cast<long long>(t.readsIn), turnarounds,
               ms(0, sumNs), ms(0, maxNs));
  return 0;
}
