/*
 * Serves a line protocol on a Unix stream socket from the caller's own poll loop. In each round
 * addPollFds() lists the descriptors, the caller polls them, and service() takes the same range
 * back, reading the known clients before it accepts new ones. Bytes gather per client until a
 * newline; the line then goes to the handler and its answer is sent at once. The descriptors do
 * not block, so a slow client cannot hold up the loop. parseControlLine() keeps no state and turns
 * one line into a typed command or the text of an error answer.
 */
#include "control.h"

#include "encoder_model.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sim {
namespace {

// The results are views into line and live no longer than its text. Runs of blanks and tabs count
// as one gap, so "  swap  x " gives two words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t from = line.find_first_not_of(" \t", at);
    if (from == std::string_view::npos) {
      break;
    }
    const std::size_t to = std::min(line.find_first_of(" \t", from), line.size());
    out.push_back(line.substr(from, to - from));
    at = to;
  }
  return out;
}

// from_chars works on a view that has no terminating NUL and ignores the locale. It also reads
// "inf" and "nan", hence the isfinite() test.
std::optional<double> realOf(std::string_view text, double min, double max) {
  double v = 0;
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc{} || ptr != end || !std::isfinite(v) || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

// Reads errno, so call it before any other call that may change it.
std::string errnoText(const std::string &what) { return what + ": " + std::strerror(errno); }

} // namespace

std::variant<ControlCommand, std::string> parseControlLine(std::string_view line) {
  const std::vector<std::string_view> w = words(line);
  if (w.empty()) {
    return std::string("error: empty command");
  }
  using Kind = ControlCommand::Kind;
  struct Name {
    std::string_view name;
    Kind kind;
    std::size_t minArgs;
    std::size_t maxArgs;
  };
  // The argument limits also choose the wording of the error below: none allowed, exactly one, or
  // an optional type. A command with other limits needs a text of its own.
  static constexpr Name kNames[] = {
      {"rpm", Kind::Rpm, 1, 1},       {"position", Kind::Position, 1, 1},
      {"swap", Kind::Swap, 0, 1},     {"drop", Kind::Drop, 1, 1},
      {"pull", Kind::Pull, 0, 0},     {"stop", Kind::Stop, 0, 0},
      {"status", Kind::Status, 0, 0}, {"help", Kind::Help, 0, 0},
  };
  const auto *name = std::find_if(std::begin(kNames), std::end(kNames),
                                  [&](const Name &n) { return n.name == w[0]; });
  if (name == std::end(kNames)) {
    return "error: unknown command '" + std::string(w[0]) + "' (help lists them)";
  }
  const std::size_t args = w.size() - 1;
  if (args < name->minArgs || args > name->maxArgs) {
    return "error: " + std::string(w[0]) +
           (name->maxArgs == 0   ? " takes no value"
            : name->minArgs == 1 ? " takes one value"
                                 : " takes one type");
  }
  ControlCommand c;
  c.kind = name->kind;
  // Reads w[1], so it may be called only where an argument is known to be there.
  auto bad = [&]() {
    return "error: bad value for " + std::string(w[0]) + ": '" + std::string(w[1]) + "'";
  };
  switch (c.kind) {
  case Kind::Rpm: {
    const auto v = realOf(w[1], -1e6, 1e6);
    if (!v) {
      return bad();
    }
    c.value = *v;
    break;
  }
  case Kind::Drop: {
    const auto v = realOf(w[1], 0, 1);
    if (!v) {
      return bad();
    }
    c.value = *v;
    break;
  }
  case Kind::Position: {
    const char *end = w[1].data() + w[1].size();
    // A sign or a number above 4294967295 is refused here. The full scale is not known at this
    // point; EncoderModel::setPosition() checks against it.
    const auto [ptr, ec] = std::from_chars(w[1].data(), end, c.position);
    if (ec != std::errc{} || ptr != end) {
      return bad();
    }
    break;
  }
  case Kind::Swap:
    // Without an argument type stays empty, which tells a plain swap from one to a named type.
    if (args == 1) {
      c.type = deviceTypeFromName(w[1]);
      if (!c.type) {
        return bad();
      }
    }
    break;
  default:
    break;
  }
  return c;
}

ControlSocket::~ControlSocket() { close(); }

// Expects a closed object, since listen_ is overwritten. path_ and inode_ are set only when every
// step has worked, as close() relies on them to remove the file.
bool ControlSocket::open(const std::string &path, std::string &error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte of sun_path is kept for the NUL that is copied along with the path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    error = path + ": not a usable socket path (at most " +
            std::to_string(sizeof addr.sun_path - 1) + " bytes)";
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto *sa = reinterpret_cast<const sockaddr *>(&addr); // NOLINT: the socket API's own cast

  struct stat st {};
  // lstat() does not follow a symlink, so a link at path counts as something other than a socket
  // and is left alone.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + ": exists and is not a socket";
      return false;
    }
    // A file alone does not tell whether its owner still runs; a connection that succeeds shows
    // that someone listens.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && ::connect(probe, sa, sizeof addr) == 0;
    if (probe >= 0) {
      ::close(probe);
    }
    if (live) {
      error = path + ": another program listens on it";
      return false;
    }
    ::unlink(path.c_str()); // left behind by a run that ended
  }

  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) {
    error = errnoText("socket");
    return false;
  }
  // Only our user may steer the simulator: the socket is born 0600.
  const mode_t oldMask = ::umask(0177);
  // The mask 0177 leaves 0600 of the mode. It applies to the whole process, so the result is kept
  // and the old mask put back before the result is looked at.
  const int bound = ::bind(listen_, sa, sizeof addr);
  ::umask(oldMask);
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(listen_, 4) != 0 ||
      lstat(path.c_str(), &st) != 0) {
    error = errnoText(path);
    // The file is ours to remove only if bind() made it. The error text was taken before this,
    // while errno still held the reason.
    if (bound == 0) {
      ::unlink(path.c_str());
    }
    ::close(listen_);
    listen_ = -1;
    return false;
  }
  path_ = path;
  inode_ = st.st_ino;
  return true;
}

// Can be called again, as the destructor does: with no clients and listen_ at -1 nothing happens.
void ControlSocket::close() {
  for (Client &c : clients_) {
    ::close(c.fd);
  }
  clients_.clear();
  if (listen_ >= 0) {
    struct stat st {};
    // Another run may have replaced the file since open(); a different inode means it is not ours
    // and stays.
    if (lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && S_ISSOCK(st.st_mode)) {
      ::unlink(path_.c_str());
    }
    ::close(listen_);
    listen_ = -1;
  }
}

void ControlSocket::addPollFds(std::vector<pollfd> &fds) const {
  if (listen_ < 0) {
    return;
  }
  // The listening socket goes first and the clients after it; service() counts on this order.
  fds.push_back({listen_, POLLIN, 0});
  for (const Client &c : clients_) {
    fds.push_back({c.fd, POLLIN, 0});
  }
}

void ControlSocket::service(const pollfd *fds, std::size_t count, const Handler &handle) {
  if (listen_ < 0 || count == 0) {
    return;
  }
  // fds[1..] are the clients as they were when the range was made.
  std::vector<int> gone;
  // Any event leads to a read, not only POLLIN, because a hang-up or an error then shows in its
  // result. Clients are found by descriptor, not by index.
  for (std::size_t i = 1; i < count; ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const Client &c) { return c.fd == fds[i].fd; });
    if (it != clients_.end() && !readFrom(*it, handle)) {
      gone.push_back(it->fd);
    }
  }
  // Closed only after the loop, so clients_ is not changed while it is in use. New clients come
  // later still, so one that gets a freed descriptor number cannot be taken for its former owner.
  for (int fd : gone) {
    ::close(fd);
    std::erase_if(clients_, [fd](const Client &c) { return c.fd == fd; });
  }
  if (fds[0].revents & POLLIN) {
    accept();
  }
}

void ControlSocket::accept() {
  for (;;) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      return;
    }
    // A client over the limit is accepted and closed; left in the queue it would wake poll() again
    // and again.
    if (clients_.size() >= kMaxClients) {
      ::close(fd);
      continue;
    }
    clients_.push_back({fd, {}, false});
  }
}

bool ControlSocket::readFrom(Client &client, const Handler &handle) {
  char buf[512];
  // One read a round: what does not fit in the buffer makes the next poll() return at once. The
  // bytes may hold part of a line or several lines.
  const ssize_t n = ::read(client.fd, buf, sizeof buf);
  if (n == 0) {
    return false;
  }
  if (n < 0) {
    return errno == EAGAIN || errno == EINTR;
  }
  for (ssize_t i = 0; i < n; ++i) {
    const char ch = buf[i];
    if (ch != '\n') {
      // Bytes past kMaxLine are dropped up to the newline, so the next line starts clean. A
      // closing CR counts too: 256 characters followed by CR LF are too long.
      if (client.line.size() < kMaxLine) {
        client.line.push_back(ch);
      } else {
        client.overlong = true;
      }
      continue;
    }
    std::string_view line = client.line;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::string answer = client.overlong ? std::string("error: line too long") : handle(line);
    // Cleared only after the handler has run, because line is a view into this buffer.
    client.line.clear();
    client.overlong = false;
    answer.push_back('\n');
    // A client that does not read its answers is let go rather than waited for.
    const ssize_t sent =
        ::send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A partly sent answer counts as a failure too, since the rest is not kept for later. Lines
    // still in buf are then dropped with the client.
    if (sent != static_cast<ssize_t>(answer.size())) {
      return false;
    }
  }
  return true;
}

} // namespace sim
