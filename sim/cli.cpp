/*
 * Turns the argument strings into a CommandLine: the options of a run, or a request for help, the
 * version or an error text. Options are read left to right in one pass. Those that describe the
 * encoder wait in local variables, because the device type that gives the defaults may come last.
 * Once the loop ends, options that depend on each other are checked and the encoder configuration
 * is built. The number helpers store a value only if the whole text is a number in range. The
 * usage text takes its default type from the same constant as the parser.
 */
#include "cli.h"

#include "protocol/device_types.h"
#include "protocol/frame.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace sim {
namespace {

constexpr std::int32_t kDefaultType = ssi::DeviceMultiturn24;

// Succeeds only if the number fills the whole text: for "12ms" ptr stops at the 'm' and the text
// is refused. from_chars skips no blanks and takes no plus sign, and for an unsigned T it takes no
// minus either. A number too large for T comes back as an error in ec. On failure value keeps what
// it had.
template <typename T> bool parseInt(const std::string &text, T min, T max, T &value) {
  T v{};
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc{} || ptr != end || v < min || v > max) {
    return false;
  }
  value = v;
  return true;
}

// The empty text needs its own test: strtod would read nothing, end would equal the end of the
// text, and it would pass as 0.
bool parseReal(const std::string &text, double min, double max, double &value) {
  if (text.empty()) {
    return false;
  }
  char *end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod turns "1e999" into infinity and also reads "nan", which passes both range comparisons
  // since they are false for it, so isfinite() has to catch it.
  if (end != text.c_str() + text.size() || !std::isfinite(v) || v < min || v > max) {
    return false;
  }
  value = v;
  return true;
}

} // namespace

// The pointer belongs to the static string: it stays valid between calls and must not be freed.
const char *usageText() {
  // The device types come from their table, so the text is made once.
  static const std::string text =
         "Usage: ssi-encoder-sim [options]\n"
         "Serves a simulated SSI encoder on a pseudo-terminal and prints its device path.\n"
         "\n"
         "Options:\n"
         "  --type T            " + ssi::deviceKeyList("", kDefaultType) + "\n"
         "  --unprogrammed      start not programmed (a multiturn encoder then needs aligning)\n"
         "  --rpm N             shaft speed in turns per minute (default 0, negative = backwards)\n"
         "  --position N        position count at start (default 0)\n"
         "  --align-ms N        duration of an alignment (default 3000)\n"
         "  --link PATH         make the symlink PATH to the device, removed on exit\n"
         "  --no-wire-timing    take requests and send answers at once, not at the bit rate\n"
         "  --exit-after-ms N   close the pseudo-terminal after N ms, like a pulled cable\n"
         "  --any-speed         answer whatever speed the program's port is set to (without it,\n"
         "                      bytes at another speed than the encoder's arrive garbled, as on\n"
         "                      a real cable, and get no answer)\n"
         "  --control PATH      take commands on the Unix socket PATH (mode 0600), see below\n"
         "  -v, --verbose       log every frame in and out in hex on stderr (-vv: the same)\n"
         "  -q, --quiet         only the device path and errors: no swaps on stderr\n"
         "  -h, --help          show this text\n"
         "  -V, --version       show the version\n"
         "\n"
         "Swapping encoders (the cable stays plugged in, the encoder changes):\n"
         "  --swap-every-ms N   take the encoder away after N ms and plug in a fresh one\n"
         "  --swap-gap-ms N     no encoder for N ms between two (default 0)\n"
         "  --swap-types LIST   device types of the fresh encoders in turn, comma-separated\n"
         "                      (default: the --type)\n"
         "  --swap-programmed   fresh encoders come programmed (default: unprogrammed)\n"
         "\n"
         "Faults:\n"
         "  --silent            never answer\n"
         "  --fault-id N        answer identifier N ...\n"
         "  --fault-status S    ... with status S (1 to 255); both are needed\n"
         "  --fault-no-store    acknowledge sets of output code, turns and full scale (checked\n"
         "                      as usual) without storing them: reads give the old values\n"
         "  --junk-rate R       probability (0 to 1) of junk bytes before an answer\n"
         "  --drop-share R      share (0 to 1) of answers lost\n"
         "  --latency-ms N      delay every answer by N ms\n"
         "  --seed N            seed of the random faults (default 1)\n"
         "\n"
         "Signals:\n"
         "SIGINT or SIGTERM stop the simulator; SIGUSR1 swaps the encoder now (as above, also\n"
         "without --swap-every-ms); SIGUSR2 closes the pseudo-terminal at once and exits, like a\n"
         "pulled cable.\n"
         "\n"
         "Control socket (--control PATH): one command a line, one answer a line (\"ok ...\" or\n"
         "\"error: ...\"), e.g. echo swap singleturn | socat - UNIX-CONNECT:PATH\n"
         "  rpm N               turn the shaft at N turns per minute (negative = backwards)\n"
         "  position N          the shaft now at count N (below the full scale)\n"
         "  swap [TYPE]         take the encoder away now and plug in a fresh one (of TYPE)\n"
         "  drop R              lose the share R (0 to 1) of the answers from now on\n"
         "  pull                close the pseudo-terminal and exit, like a pulled cable\n"
         "  status              the encoder plugged in, its line speed and its position\n"
         "  stop                exit\n"
         "  help                the commands in one line\n";
  return text.c_str();
}

// args must not hold the program name, since args[0] is already read as an option. Help and
// version return at once, so whatever follows them is not checked, while an error before them
// wins. A repeated option replaces its earlier value.
CommandLine parseCommandLine(const std::vector<std::string> &args) {
  CommandLine cl;
  RunnerOptions &o = cl.options;
  // Holds the default key or a name that deviceTypeFromName() has accepted, so the lookup after
  // the loop can be dereferenced without a test.
  std::string type{ssi::deviceTypeRow(kDefaultType)->key};
  bool unprogrammed = false;
  bool faultIdGiven = false;
  bool faultStatusGiven = false;
  // -1 equals no identifier, because the model compares it with a frame byte of 0 to 255. Status 0
  // likewise means no fault.
  std::int32_t faultId = -1;
  std::int32_t faultStatus = 0;
  double rpm = 0;
  std::uint32_t position = 0;
  std::int64_t alignMs = 3000;
  // Only collects the fault options. defaultConfig() makes a fresh configuration later, and these
  // fields are copied into it one by one.
  EncoderConfig faults;

  // Returns a copy of cl, which still holds the options read so far; the caller has to look at
  // action first.
  auto fail = [&cl](std::string message) {
    cl.action = CommandLine::Action::Error;
    cl.error = std::move(message);
    return cl;
  };
  // The most milliseconds that still fit an int64 as nanoseconds: 9223372036854775807 / 1000000 =
  // 9223372036854.
  constexpr auto maxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // 10^12 ms are 10^18 ns, about a ninth of the int64 range, so sums of a few such times still
  // fit.
  constexpr std::int64_t kMaxSwapMs = 1'000'000'000'000; // the link counts time in ns from start

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // Handled ahead of needsValue(), whose list does not hold it: further down it would take the
    // next argument as its value.
    if (a == "--any-speed") {
      o.anySpeed = true;
      continue;
    }
    // Every name outside the list counts as taking a value, so a new flag has to be added to it,
    // with the array size. An unknown option is thus reported as lacking a value when it comes
    // last, and as unknown otherwise.
    auto needsValue = [&]() {
      static constexpr std::array<std::string_view, 14> kFlags = {
          "--unprogrammed", "--silent", "--fault-no-store", "--swap-programmed", "--no-wire-timing",
          "-v",             "-vv",      "--verbose",        "-q",                "--quiet",
          "-h",             "--help",   "-V",               "--version"};
      return std::find(kFlags.begin(), kFlags.end(), a) == kFlags.end();
    };
    std::string value;
    if (needsValue()) {
      if (i + 1 >= args.size()) {
        return fail("option " + a + " needs a value");
      }
      // Taken as it stands even if it starts with a dash, which is what lets "--rpm -60" work. The
      // increment keeps the loop from reading the value as an option.
      value = args[++i];
    }
    auto bad = [&]() {
      std::string text = "bad value for ";
      text += a;
      text += ": '";
      text += value;
      text += "'";
      return fail(text);
    };
    if (a == "-h" || a == "--help") {
      cl.action = CommandLine::Action::Help;
      return cl;
    } else if (a == "-V" || a == "--version") {
      cl.action = CommandLine::Action::Version;
      return cl;
    } else if (a == "-v" || a == "-vv" || a == "--verbose") {
      o.verbose = true;
    } else if (a == "-q" || a == "--quiet") {
      cl.quiet = true;
    } else if (a == "--unprogrammed") {
      unprogrammed = true;
    } else if (a == "--silent") {
      faults.silent = true;
    } else if (a == "--fault-no-store") {
      faults.noStore = true;
    } else if (a == "--no-wire-timing") {
      o.wireTiming = false;
    } else if (a == "--type") {
      if (!deviceTypeFromName(value)) {
        return bad();
      }
      type = value;
    } else if (a == "--swap-every-ms") {
      if (!parseInt<std::int64_t>(value, 1, kMaxSwapMs, o.swap.everyMs)) {
        return bad();
      }
    } else if (a == "--swap-gap-ms") {
      if (!parseInt<std::int64_t>(value, 0, kMaxSwapMs, o.swap.gapMs)) {
        return bad();
      }
    } else if (a == "--swap-types") {
      // A second --swap-types replaces the first list instead of adding to it.
      o.swap.types.clear();
      std::size_t from = 0;
      for (;;) {
        const std::size_t comma = value.find(',', from);
        // For the last piece comma is npos, and substr() cuts the huge length down to the end of
        // the text. In "a,b" the first round takes 0 to 1, then from becomes 2 and the rest is
        // "b".
        const auto t = deviceTypeFromName(std::string_view(value).substr(from, comma - from));
        if (!t) {
          return bad();
        }
        o.swap.types.push_back(*t);
        if (comma == std::string::npos) {
          break;
        }
        from = comma + 1;
      }
    } else if (a == "--swap-programmed") {
      o.swap.programmed = true;
    } else if (a == "--rpm") {
      if (!parseReal(value, -1e6, 1e6, rpm)) {
        return bad();
      }
    } else if (a == "--position") {
      // Only the 32-bit range is checked here; the full scale depends on the type and is compared
      // after the loop.
      if (!parseInt<std::uint32_t>(value, 0, std::numeric_limits<std::uint32_t>::max(), position)) {
        return bad();
      }
    } else if (a == "--align-ms") {
      if (!parseInt<std::int64_t>(value, 0, maxMs, alignMs)) {
        return bad();
      }
    } else if (a == "--link") {
      if (value.empty()) {
        return bad();
      }
      o.linkPath = value;
    } else if (a == "--control") {
      if (value.empty()) {
        return bad();
      }
      o.controlPath = value;
    } else if (a == "--exit-after-ms") {
      if (!parseInt<std::int64_t>(value, 0, maxMs, o.exitAfterMs)) {
        return bad();
      }
    } else if (a == "--fault-id") {
      if (!parseInt<std::int32_t>(value, 0, 255, faultId)) {
        return bad();
      }
      faultIdGiven = true;
    } else if (a == "--fault-status") {
      // 0 is refused because the model reads a fault status of 0 as no fault.
      if (!parseInt<std::int32_t>(value, 1, 255, faultStatus)) {
        return bad();
      }
      faultStatusGiven = true;
    } else if (a == "--junk-rate") {
      if (!parseReal(value, 0, 1, faults.junkRate)) {
        return bad();
      }
    } else if (a == "--drop-share") {
      if (!parseReal(value, 0, 1, faults.dropShare)) {
        return bad();
      }
    } else if (a == "--latency-ms") {
      if (!parseInt<std::int64_t>(value, 0, maxMs, faults.latencyMs)) {
        return bad();
      }
    } else if (a == "--seed") {
      if (!parseInt<std::uint32_t>(value, 0, std::numeric_limits<std::uint32_t>::max(),
                                   faults.seed)) {
        return bad();
      }
    } else {
      return fail("unknown option " + a);
    }
  }
  // These checks stand after the loop so that the order of the options does not matter.
  if (cl.quiet && o.verbose) {
    return fail("-q and -v say opposite things: give one");
  }
  if (faultIdGiven != faultStatusGiven) {
    return fail("--fault-id and --fault-status go together");
  }

  const std::int32_t deviceType = *deviceTypeFromName(type);
  // Starts from the largest full scale and number of turns the type allows; no option changes
  // either.
  EncoderConfig cfg = defaultConfig(deviceType, !unprogrammed);
  // Positions run from 0 to fullScale - 1, so the full scale itself is already too high.
  if (position >= cfg.fullScale) {
    return fail("--position must be below the full scale " + std::to_string(cfg.fullScale));
  }
  cfg.rpm = rpm;
  cfg.position = position;
  cfg.alignMs = alignMs;
  cfg.silent = faults.silent;
  cfg.faultId = faultId;
  // Nothing is lost in the cast: the value is 0 when not given, or 1 to 255 from the parser.
  cfg.faultStatus = static_cast<std::uint8_t>(faultStatus);
  cfg.noStore = faults.noStore;
  cfg.junkRate = faults.junkRate;
  cfg.dropShare = faults.dropShare;
  cfg.latencyMs = faults.latencyMs;
  cfg.seed = faults.seed;
  o.encoder = cfg;
  return cl;
}

} // namespace sim
