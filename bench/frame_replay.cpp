// The least a program must do to exchange a given list of frames: each request written once its
// previous answer is in, each answer read whole. C++ without Qt: raw termios, one write and one
// blocking read an exchange (VMIN set to the answer's length, changed only when it changes),
// nothing allocated between the first write and the last read. cli_write_bench.sh times it beside
// `ssi-cli write` on the frames that command's --log shows, under the same port clock.
//
// usage: frame_replay DEVICE BPS LOG [--backup DIR]
//   LOG  lines as `ssi-cli --log` writes them: "MS -> HEX ...  meaning" for a request and
//        "MS <- HEX ...  meaning" for its answer; other lines are skipped
//   --backup DIR  before the first set, keeps a backup in DIR as ssi-cli keeps one: the folder's
//        lock taken, a file written under a name of its own and synced, linked under a numbered
//        name, the temporary name removed, the folder synced (the same system calls, without
//        the search for the next number, which ssi-cli makes while the encoder answers)
#include "poller_common.h"

#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Exchange {
  std::vector<std::uint8_t> request;
  std::size_t answerBytes = 0;
};

// The frame's bytes: the two-digit hex words after the arrow, up to the first other word.
std::vector<std::uint8_t> bytesOf(std::istringstream &words) {
  std::vector<std::uint8_t> bytes;
  std::string w;
  while (words >> w && w.size() == 2 && std::isxdigit(static_cast<unsigned char>(w[0])) != 0 &&
         std::isxdigit(static_cast<unsigned char>(w[1])) != 0) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
  }
  return bytes;
}

std::vector<Exchange> readLog(const char *path) {
  std::vector<Exchange> exchanges;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string ms;
    std::string arrow;
    if (!(words >> ms >> arrow)) {
      continue;
    }
    if (arrow == "->") {
      exchanges.push_back({bytesOf(words), 0});
    } else if (arrow == "<-" && !exchanges.empty() && exchanges.back().answerBytes == 0) {
      exchanges.back().answerBytes = bytesOf(words).size();
    }
  }
  return exchanges;
}

std::string numberedName(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "%06d.json", number);
  return name;
}

// A backup's bytes as durable as ssi-cli makes them; false when the disk would not.
bool keepBackup(int dir, int number) {
  static const char kBytes[] =
      "{\n    \"counts_per_turn\": 2048,\n    \"device\": \"multiturn24\",\n"
      "    \"full_scale\": 65536,\n    \"output_code\": \"binary\",\n"
      "    \"programmed\": true,\n    \"turns\": 32\n}\n";
  const int lock = openat(dir, ".lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    return false;
  }
  char temporary[32];
  std::snprintf(temporary, sizeof temporary, ".keeping-%d", static_cast<int>(getpid()));
  const int file =
      openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (file < 0 ||
      write(file, kBytes, sizeof kBytes - 1) != static_cast<ssize_t>(sizeof kBytes - 1) ||
      fsync(file) != 0 || close(file) != 0) {
    return false;
  }
  const bool linked = linkat(dir, temporary, dir, numberedName(number).c_str(), 0) == 0;
  unlinkat(dir, temporary, 0);
  const bool synced = fsync(dir) == 0;
  close(lock);
  return linked && synced;
}

} // namespace

int main(int argc, char **argv) {
  const bool backup = argc == 6 && std::strcmp(argv[4], "--backup") == 0;
  if (argc != 4 && !backup) {
    std::fprintf(stderr, "usage: frame_replay DEVICE BPS LOG [--backup DIR]\n");
    return 2;
  }
  int dir = -1;
  int kept = 0;
  if (backup) {
    dir = open(argv[5], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      std::fprintf(stderr, "frame_replay: %s: %s\n", argv[5], std::strerror(errno));
      return 2;
    }
    // The next free number, found before the first write as ssi-cli finds it while it reads.
    while (faccessat(dir, numberedName(kept + 1).c_str(), F_OK, 0) == 0) {
      ++kept;
    }
  }
  const speed_t speed = poller::speedOf(std::strtol(argv[2], nullptr, 10));
  const std::vector<Exchange> exchanges = readLog(argv[3]);
  if (speed == B0 || exchanges.empty()) {
    std::fprintf(stderr, "frame_replay: bad speed, or no exchange in %s\n", argv[3]);
    return 2;
  }
  for (const Exchange &e : exchanges) {
    if (e.request.empty() || e.answerBytes == 0 || e.answerBytes > 255) {
      std::fprintf(stderr, "frame_replay: a request without its answer in %s\n", argv[3]);
      return 2;
    }
  }
  const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (fd < 0 || tcgetattr(fd, &tio) != 0) {
    std::fprintf(stderr, "frame_replay: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 3;
  }
  cfmakeraw(&tio);
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cc[VTIME] = 0;
  tio.c_cc[VMIN] = 1;
  tcsetattr(fd, TCSANOW, &tio);
  tcflush(fd, TCIFLUSH);

  alarm(10); // an encoder that stops answering ends the run (SIGALRM)
  std::uint8_t answer[256];
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    const Exchange &e = exchanges[i];
    if (dir >= 0 && e.request[0] == 's') {
      if (!keepBackup(dir, kept + 1)) {
        std::fprintf(stderr, "frame_replay: the backup: %s\n", std::strerror(errno));
        return 5;
      }
      close(dir);
      dir = -1;
    }
    if (tio.c_cc[VMIN] != e.answerBytes) {
      tio.c_cc[VMIN] = static_cast<cc_t>(e.answerBytes); // read wakes once the answer is in
      tcsetattr(fd, TCSANOW, &tio);
    }
    if (write(fd, e.request.data(), e.request.size()) != static_cast<ssize_t>(e.request.size())) {
      std::fprintf(stderr, "frame_replay: write: %s\n", std::strerror(errno));
      return 4;
    }
    std::size_t have = 0;
    while (have < e.answerBytes) {
      const ssize_t n = read(fd, answer + have, e.answerBytes - have);
      if (n <= 0) {
        std::fprintf(stderr, "frame_replay: exchange %zu: no answer\n", i + 1);
        return 4;
      }
      have += static_cast<std::size_t>(n);
    }
  }
  close(fd);
  return 0;
}
