/*
 * Runs the client side of a Telnet serial-port negotiation as a byte-driven state machine, doing
 * no input or output of its own. Received bytes pass through receive(), which passes plain data
 * on, hands option requests to command() and finished subnegotiations to subnegotiation(). When
 * the server agrees to the COM-PORT-OPTION, command() has sendSettings() queue the line settings
 * and note each value as awaited. answer() compares the server's answers with those values and
 * clears them, and ready() holds once none is left. start() comes first, since it sets the speed
 * and the option states that the rest builds on.
 */
#include "rfc2217_session.h"

namespace ssi::rfc2217 {
namespace {

// Longer subnegotiations (a signature text, say) are cut here: none that we read is longer.
constexpr std::size_t kMaxSubnegotiation = 64;

// The value is escaped but the framing is not: speed 65280 (00 00 FF 00) goes out as 00 00 FF FF
// 00 between the header and IAC SE.
void appendSub(Bytes &out, std::uint8_t command, const Bytes &value) {
  out.insert(out.end(), {kIac, kSb, kOptComPort, command});
  appendEscaped(out, value.data(), value.size());
  out.insert(out.end(), {kIac, kSe});
}

// Most significant byte first, whatever the host's order: 115200 is 0x0001C200 and gives 00 01 C2
// 00.
Bytes bigEndian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

int optionIndex(std::uint8_t option) {
  switch (option) {
  case kOptBinary:
    return 0;
  case kOptSuppressGoAhead:
    return 1;
  case kOptComPort:
    return 2;
  default:
    return -1;
  }
}

} // namespace

void appendEscaped(Bytes &out, const std::uint8_t *data, std::size_t n) {
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(data[i]);
    if (data[i] == kIac) {
      out.push_back(kIac);
    }
  }
}

bool Session::weOffer(std::uint8_t option) { return optionIndex(option) >= 0; }

// The com-port option is left out because only our side offers it; a server's own WILL for it is
// answered with DONT.
bool Session::weAccept(std::uint8_t option) {
  return option == kOptBinary || option == kOptSuppressGoAhead;
}

// An untracked option yields the shared unused_ slot, so callers check weOffer() or weAccept()
// before they change a state.
Session::State &Session::ours(std::uint8_t option) {
  const int i = optionIndex(option);
  return i >= 0 ? ours_[i] : unused_;
}

Session::State &Session::theirs(std::uint8_t option) {
  const int i = optionIndex(option);
  return i >= 0 ? theirs_[i] : unused_;
}

Bytes Session::start(std::uint32_t bitsPerSecond) {
  baud_ = bitsPerSecond;
  // Asked marks a request already sent, so command() takes the server's agreement as the answer
  // and does not send the same request again.
  ours(kOptBinary) = State::Asked;
  theirs(kOptBinary) = State::Asked;
  ours(kOptComPort) = State::Asked;
  return {kIac, kWill, kOptBinary, kIac, kDo, kOptBinary, kIac, kWill, kOptComPort};
}

void Session::receive(const std::uint8_t *bytes, std::size_t n, Bytes &data, Bytes &reply) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = bytes[i];
    // parse_, verb_ and sub_ outlive the call, so a command split between two reads resumes where
    // it stopped.
    switch (parse_) {
    case Parse::Data:
      if (b == kIac) {
        parse_ = Parse::Iac;
      } else {
        data.push_back(b);
      }
      break;
    case Parse::SubIac:
      if (b == kIac) {
        // A doubled IAC inside a subnegotiation stands for one value byte of 255.
        sub_.push_back(kIac);
        parse_ = Parse::Sub;
        break;
      }
      if (b == kSe) {
        subnegotiation();
        parse_ = Parse::Data;
        break;
      }
      // A subnegotiation cut short: what follows the IAC is a command of its own.
      [[fallthrough]];
    case Parse::Iac:
      if (b == kIac) {
        data.push_back(kIac);
        parse_ = Parse::Data;
      } else if (b >= kWill && b <= kDont) {
        verb_ = b;
        parse_ = Parse::Option;
      } else if (b == kSb) {
        sub_.clear();
        parse_ = Parse::Sub;
      } else {
        parse_ = Parse::Data; // NOP, go-ahead and the like carry nothing for us
      }
      break;
    case Parse::Option:
      command(verb_, b, reply);
      parse_ = Parse::Data;
      break;
    case Parse::Sub:
      if (b == kIac) {
        parse_ = Parse::SubIac;
      } else if (sub_.size() < kMaxSubnegotiation) {
        sub_.push_back(b);
      }
      break;
    }
  }
}

// Each side's state of an option changes only on a request that changes it, and only such a
// request is answered: two ends that both follow this never loop.
void Session::command(std::uint8_t verb, std::uint8_t option, Bytes &reply) {
  switch (verb) {
  case kDo:
    if (!weOffer(option)) {
      reply.insert(reply.end(), {kIac, kWont, option});
    } else if (State &s = ours(option); s != State::Yes) {
      if (s == State::No) {
        reply.insert(reply.end(), {kIac, kWill, option});
      }
      s = State::Yes;
      if (option == kOptComPort) {
        sendSettings(reply);
      }
    }
    break;
  case kDont:
    if (!weOffer(option)) {
      break;
    }
    // DONT gets a WONT only if the option was on; in state Asked it is simply the refusal of our
    // offer.
    if (State &s = ours(option); s != State::No) {
      if (s == State::Yes) {
        reply.insert(reply.end(), {kIac, kWont, option});
      }
      s = State::No;
    }
    if (option == kOptComPort) {
      fail("the server refused the COM-PORT-OPTION (RFC 2217)");
    } else if (option == kOptBinary) {
      fail("the server refused binary mode");
    }
    break;
  case kWill:
    if (!weAccept(option)) {
      reply.insert(reply.end(), {kIac, kDont, option});
    } else if (State &s = theirs(option); s != State::Yes) {
      if (s == State::No) {
        reply.insert(reply.end(), {kIac, kDo, option});
      }
      s = State::Yes;
    }
    break;
  case kWont:
    if (!weAccept(option)) {
      break;
    }
    if (State &s = theirs(option); s != State::No) {
      if (s == State::Yes) {
        reply.insert(reply.end(), {kIac, kDont, option});
      }
      s = State::No;
    }
    if (option == kOptBinary) {
      fail("the server refused to send in binary mode");
    }
    break;
  default:
    break;
  }
}

void Session::subnegotiation() {
  // At least the option and command bytes must be there, and a command of 100 or less is no server
  // answer. Command 101 becomes 1, the speed; the value after it may be empty, so answer() checks
  // its size.
  if (sub_.size() < 2 || sub_[0] != kOptComPort || sub_[1] <= kServerOffset) {
    return;
  }
  answer(static_cast<std::uint8_t>(sub_[1] - kServerOffset), sub_.data() + 2, sub_.size() - 2);
}

void Session::answer(std::uint8_t command, const std::uint8_t *value, std::size_t size) {
  // Answers nobody waits for (a change made by another client, say) are left alone.
  const auto check = [&](std::optional<std::uint8_t> &awaited, const char *what) {
    if (!awaited || size < 1) {
      return;
    }
    if (value[0] != *awaited) {
      fail("the server set " + std::string(what) + " " + std::to_string(value[0]) + " instead of " +
           std::to_string(*awaited));
    }
    // Cleared on a mismatch too: the answer has come, and the fault recorded by fail() is what
    // keeps ready() false.
    awaited.reset();
  };
  switch (command) {
  case kSetBaudRate: {
    if (awaitedBaud_.empty() || size < 4) {
      return;
    }
    // Each byte is widened to 32 bits unsigned before the shift, since a top byte of 128 or more
    // would overflow a signed int.
    const std::uint32_t got = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                              (std::uint32_t{value[2]} << 8) | std::uint32_t{value[3]};
    // Answers are matched in the order of the requests. With 9600 and then 115200 outstanding, the
    // first answer is compared with 9600, so a late one is not mistaken for a wrong speed.
    const std::uint32_t asked = awaitedBaud_.front();
    awaitedBaud_.pop_front();
    if (got != asked) {
      fail("the server runs the line at " + std::to_string(got) + " bit/s instead of " +
           std::to_string(asked));
    }
    break;
  }
  case kSetDataSize:
    check(awaitedDataSize_, "data size");
    break;
  case kSetParity:
    check(awaitedParity_, "parity");
    break;
  case kSetStopSize:
    check(awaitedStopSize_, "stop size");
    break;
  default:
    break; // SET-CONTROL and the notifications: a pseudo-terminal never answers the former
  }
}

void Session::sendSettings(Bytes &reply) {
  // The settings go out once per session; nothing resets this flag, even if the option is turned
  // off and agreed again.
  if (settingsSent_) {
    return;
  }
  settingsSent_ = true;
  appendSub(reply, kSetBaudRate, bigEndian(baud_));
  awaitedBaud_.push_back(baud_);
  appendSub(reply, kSetDataSize, {8});
  awaitedDataSize_ = 8;
  appendSub(reply, kSetParity, {kParityNone});
  awaitedParity_ = kParityNone;
  appendSub(reply, kSetStopSize, {kStopOne});
  awaitedStopSize_ = kStopOne;
  // The lines as a local cable has them; answers to these are not awaited.
  appendSub(reply, kSetControl, {kControlDtrOn});
  appendSub(reply, kSetControl, {kControlRtsOff});
}

Bytes Session::setBaudRate(std::uint32_t bitsPerSecond) {
  if (bitsPerSecond == baud_) {
    return {};
  }
  baud_ = bitsPerSecond;
  if (!settingsSent_) {
    return {};
  }
  Bytes out;
  appendSub(out, kSetBaudRate, bigEndian(baud_));
  // ready() turns false again until the server answers this request.
  awaitedBaud_.push_back(baud_);
  return out;
}

// Suppress-go-ahead (index 1) is not required. A recorded fault keeps this false for good, as
// nothing clears error_.
bool Session::ready() const {
  return error_.empty() && ours_[0] == State::Yes && theirs_[0] == State::Yes &&
         ours_[2] == State::Yes && settingsSent_ && awaitedBaud_.empty() && !awaitedDataSize_ &&
         !awaitedParity_ && !awaitedStopSize_;
}

void Session::fail(std::string text) {
  if (error_.empty()) {
    error_ = std::move(text);
  }
}

} // namespace ssi::rfc2217
