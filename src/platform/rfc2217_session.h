// The client end of a Telnet connection with the COM-PORT-OPTION (RFC 854, 856, 2217), as bytes:
// what to send and what the server's stream holds. No sockets here, so every byte is testable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace ssi::rfc2217 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;

inline constexpr std::uint8_t kOptBinary = 0;
inline constexpr std::uint8_t kOptSuppressGoAhead = 3;
inline constexpr std::uint8_t kOptComPort = 44;

// COM-PORT-OPTION commands from the client; the server answers with the command + 100.
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kSetControl = 5;
inline constexpr std::uint8_t kServerOffset = 100;

inline constexpr std::uint8_t kParityNone = 1;
inline constexpr std::uint8_t kStopOne = 1;
inline constexpr std::uint8_t kControlDtrOn = 8;
inline constexpr std::uint8_t kControlRtsOff = 12;

// Appends the data with every 0xFF doubled, so that no data byte is taken for a command.
void appendEscaped(Bytes &out, const std::uint8_t *data, std::size_t n);

class Session {
public:
  // The first bytes on a new connection: binary mode both ways and the COM-PORT-OPTION offered.
  // The line settings follow as soon as the server accepts the option.
  [[nodiscard]] Bytes start(std::uint32_t bitsPerSecond);

  // Takes received bytes, split anywhere: data bytes are appended to data, the replies the
  // negotiation owes the server to reply. Commands never reach data.
  void receive(const std::uint8_t *bytes, std::size_t n, Bytes &data, Bytes &reply);

  // A new line speed: the request to send now (empty while the option is not yet agreed, when
  // the speed goes with the first settings instead, or when it is the speed asked for already).
  [[nodiscard]] Bytes setBaudRate(std::uint32_t bitsPerSecond);

  // Binary both ways, the option agreed and the first settings answered: data may flow.
  [[nodiscard]] bool ready() const;
  // Every speed asked for has been answered (a different answer is an error()).
  [[nodiscard]] bool speedAnswered() const { return awaitedBaud_.empty(); }
  // The first fault met: an option the server refused or an answer that differs from the
  // request. Empty while all is well.
  [[nodiscard]] const std::string &error() const { return error_; }

private:
  enum class State : std::uint8_t { No, Asked, Yes };
  enum class Parse : std::uint8_t { Data, Iac, Option, Sub, SubIac };

  [[nodiscard]] static bool weOffer(std::uint8_t option);
  [[nodiscard]] static bool weAccept(std::uint8_t option);
  [[nodiscard]] State &ours(std::uint8_t option);
  [[nodiscard]] State &theirs(std::uint8_t option);
  void command(std::uint8_t verb, std::uint8_t option, Bytes &reply);
  void subnegotiation();
  void answer(std::uint8_t command, const std::uint8_t *value, std::size_t size);
  void sendSettings(Bytes &reply);
  void fail(std::string text);

  // Options tracked: binary, suppress-go-ahead, com-port (index 0, 1, 2).
  State ours_[3] = {State::No, State::No, State::No};
  State theirs_[3] = {State::No, State::No, State::No};
  State unused_ = State::No;

  Parse parse_ = Parse::Data;
  std::uint8_t verb_ = 0;
  Bytes sub_;

  std::uint32_t baud_ = 9600;
  std::deque<std::uint32_t> awaitedBaud_;
  std::optional<std::uint8_t> awaitedDataSize_;
  std::optional<std::uint8_t> awaitedParity_;
  std::optional<std::uint8_t> awaitedStopSize_;
  bool settingsSent_ = false;
  std::string error_;
};

} // namespace ssi::rfc2217
