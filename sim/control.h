// The control socket of ssi-encoder-sim: commands at run time on a Unix socket, one a line, one
// answer a line, so a test or a script turns the shaft, swaps the encoder or pulls the cable
// without signals.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sim {

struct ControlCommand {
  enum class Kind : std::uint8_t { Rpm, Position, Swap, Drop, Pull, Stop, Status, Help };
  Kind kind = Kind::Help;
  double value = 0;                 // Rpm: turns per minute; Drop: the share of answers lost
  std::uint32_t position = 0;       // Position
  std::optional<std::int32_t> type; // Swap: the device type of the fresh encoder
};

// One line without its newline: the command, or the text of the error answer.
[[nodiscard]] std::variant<ControlCommand, std::string> parseControlLine(std::string_view line);

// A listening Unix socket (mode 0600) and the clients connected to it.
class ControlSocket {
public:
  // Takes a line and gives its answer, without the newline. It must not close the socket.
  using Handler = std::function<std::string(std::string_view line)>;

  static constexpr std::size_t kMaxLine = 256;
  static constexpr std::size_t kMaxClients = 8;

  ControlSocket() = default;
  ~ControlSocket();
  ControlSocket(const ControlSocket &) = delete;
  ControlSocket &operator=(const ControlSocket &) = delete;

  // Binds and listens at path; a socket left behind by a run that ended is replaced, a live one
  // or any other file is not. False with a reason in error.
  [[nodiscard]] bool open(const std::string &path, std::string &error);
  // Closes every connection and removes the socket while it is still ours.
  void close();

  // Appends the descriptors to wait on; service() takes the same range back after poll().
  void addPollFds(std::vector<pollfd> &fds) const;
  void service(const pollfd *fds, std::size_t count, const Handler &handle);

private:
  struct Client {
    int fd = -1;
    std::string line;
    bool overlong = false; // the line went past kMaxLine: its rest is skipped
  };

  void accept();
  // False when the client is gone or stopped reading answers.
  [[nodiscard]] bool readFrom(Client &client, const Handler &handle);

  int listen_ = -1;
  std::string path_;
  std::uint64_t inode_ = 0;
  std::vector<Client> clients_;
};

} // namespace sim
