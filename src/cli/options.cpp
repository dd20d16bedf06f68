// Our own parser rather than QCommandLineParser: that one knows a single set of options per
// parse, so a command's own options would need a second parser over what the first left, and its
// errors come only as its own sentences ("Missing value after ..." has no accessor to reword),
// while scripts and the manual rely on ours. It would also take compacted short options (-vf)
// that ssi-cli never had.
#include "options.h"

#include "command.h"
#include "nearest_word.h"
#include "platform/port_scheme.h"

#include <algorithm>
#include <array>

namespace ssi::cli {
namespace {

const std::array kGlobalOptions{
    OptionRow{"--port", "DEVICE",
               "the serial device (/dev/ttyUSB0, a pseudo-terminal, ...), or a port\n"
               "on the network: rfc2217://HOST:PORT (a Telnet server with RFC 2217,\n"
               "such as ser2net) or socket://HOST:PORT (raw TCP: the speed cannot\n"
               "be changed). Without it, $SSI_PORT; without that, the programming\n"
               "cable is found by its USB identity (0403:6001, serial FTBRIONBA)."},
    OptionRow{"--baud", "BPS",
               "the speed the encoder talks at now (default $SSI_BAUD, else 9600)"},
    OptionRow{"--wait", "S",
               "wait up to S seconds (--wait alone: for ever) for the cable or the\n"
               "named port to appear instead of failing with exit 3",
               false, true},
    OptionRow{"--timeout", "MS", "time-out of one answer in milliseconds (default 1000)"},
    OptionRow{"--retries", "N",
               "a read that gets no answer is asked again up to N times (0 to 10,\n"
               "default 2), each with the whole time-out; a set, an align or a\n"
               "speed change is never sent twice"},
    OptionRow{"--config", "FILE",
               "the settings file (default $XDG_CONFIG_HOME/ssi-programmer/ssi-cli.json,\n"
               "else ~/.config/ssi-programmer/ssi-cli.json): what the command line and\n"
               "the environment leave out"},
    OptionRow{"--log", "FILE",
               "every frame sent and received, one line each: milliseconds since\n"
               "start, direction (-> sent, <- received), the bytes in hex, meaning.\n"
               "Never a file the command reads or writes, nor one among the backups;\n"
               "- for standard error."},
    OptionRow{"--json", nullptr,
               "the result as one JSON object on standard output (position\n"
               "--follow: one object a reading), each with \"schema\": 1; a failure\n"
               "as {\"schema\": 1, \"error\": {\"exit\": CODE, \"message\": TEXT}}"},
};

// Compares whole names only, so an abbreviated option such as --time is not found. The pointer
// returned points into the caller's table; null means the name is not in it.
const OptionRow *findOption(std::span<const OptionRow> options, const QString &name) {
  for (const OptionRow &o : options) {
    if (name == QLatin1String(o.name)) {
      return &o;
    }
  }
  return nullptr;
}

QStringList optionNames(std::span<const OptionRow> options) {
  QStringList names;
  for (const OptionRow &o : options) {
    names << QLatin1String(o.name);
  }
  return names;
}

// What an unknown option was probably meant to be; a global option after the command is told
// where it goes.
QString optionHint(const CommandEntry *command, const QString &name) {
  // Asked before looking for a near word: the name is spelled correctly and only stands in the
  // wrong place. The caller comes here after the command's own table has failed to match, so an
  // option that both tables hold does not get this hint.
  if (command != nullptr && findOption(kGlobalOptions, name) != nullptr) {
    return QStringLiteral("it goes before the command");
  }
  // Only options that could stand at this place are offered: the global ones before the command,
  // the command's own after it. The cast gives both arms of the conditional one type.
  const auto near =
      nearestWord(name, optionNames(command == nullptr ? std::span<const OptionRow>(kGlobalOptions)
                                                       : command->options));
  return near ? QStringLiteral("did you mean %1?").arg(*near) : QString();
}

// A lone "-" is an operand, and so is an empty argument. Anything else with a leading dash is
// looked up as an option, negative numbers included, unless the option before it has already taken
// it as its value.
bool isOperand(const QString &arg) { return arg == QLatin1String("-") || !arg.startsWith('-'); }

// A value and where it came from, as a message names it: "--baud 14400", "SSI_BAUD=14400",
// "FILE: \"baud\" 14400".
struct Given {
  QString value;
  QString what;
};

// The command line's value, else the environment's, else the settings file's.
std::optional<Given> pick(const Arguments &given, const char *option,
                          const QProcessEnvironment &env, const char *variable,
                          const SettingsFile &file, const char *key) {
  // An empty value still counts as given: "--baud=" stops the search here and is judged as an
  // empty text rather than replaced by SSI_BAUD.
  if (const auto v = given.value(option)) {
    return Given{*v, QLatin1String(option) + ' ' + *v};
  }
  // A variable that is set but empty counts as not set, so the settings file is asked next.
  if (variable != nullptr && !env.value(QLatin1String(variable)).isEmpty()) {
    const QString v = env.value(QLatin1String(variable));
    return Given{v, QLatin1String(variable) + '=' + v};
  }
  if (file.values.contains(QLatin1String(key))) {
    return Given{file.values.value(QLatin1String(key)), file.where(QLatin1String(key))};
  }
  return std::nullopt;
}

// The command's own options that the environment or the settings file may give.
struct CommandSetting {
  const char *option;
  const char *variable; // nullptr: the file only
  const char *key;
  // Taken only when this option is given too (by any of the three); nullptr: always. A line's
  // signing key in the file must not turn every run into one that writes certificates.
  const char *with = nullptr;
};
// The order matters. A row with a `with` option looks for it among the arguments, which earlier
// rows may just have filled, so --certificates has to come before --signing-key. The other way
// round, a file giving both would lose the signing key.
const std::array kCommandSettings{
    CommandSetting{"--record", "SSI_RECORD", "record"},
    CommandSetting{"--operator", "SSI_OPERATOR", "operator"},
    CommandSetting{"--align-timeout", nullptr, "align_timeout"},
    CommandSetting{"--ask-serial", nullptr, "ask_serial"},
    CommandSetting{"--label-printer", nullptr, "label_printer"},
    CommandSetting{"--certificates", nullptr, "certificates"},
    CommandSetting{"--signing-key", nullptr, "signing_key", "--certificates"},
};

// What the command line left out of the command's own options.
void takeCommandSettings(const QProcessEnvironment &env, const SettingsFile &file,
                         GlobalOptions &o) {
  for (const CommandSetting &c : kCommandSettings) {
    // A setting the command has no option for is passed over silently, so one settings file can
    // serve commands that take different options.
    const OptionRow *known = findOption(o.command->options, QLatin1String(c.option));
    if (known == nullptr || o.arguments.has(c.option) ||
        (c.with != nullptr && !o.arguments.has(c.with))) {
      continue;
    }
    // Options on the command line were skipped above, so what pick() finds here comes from the
    // environment or the file. That is why it can be recorded in optionsFrom below.
    const auto v = pick(o.arguments, c.option, env, c.variable, file, c.key);
    if (!v) {
      continue;
    }
    if (known->value == nullptr) { // a flag: set by true
      if (v->value == QLatin1String("true")) {
        o.arguments.add(QLatin1String(c.option));
      }
    } else {
      o.arguments.add(QLatin1String(c.option), v->value);
    }
    o.optionsFrom.append({QLatin1String(c.option), v->what});
  }
  // The stations of the file, when nothing names a port.
  if (o.ports.isEmpty() && !o.arguments.has("--port") && findOption(o.command->options, "--port")) {
    // Decided once before the loop, because the loop itself adds --scanner. Asked again for each
    // station, it would turn false after the first scanner and the later stations would lose
    // theirs.
    const bool fileScanners = findOption(o.command->options, "--scanner") != nullptr &&
                              !o.arguments.has("--scanner") && !o.arguments.has("--serial-from");
    for (qsizetype i = 0; i < file.stations.size(); ++i) {
      const StationSetting &station = file.stations[i];
      // Every station adds one --port and one --station, so the two lists keep equal length and
      // the same order. The letters follow the index: 0 gives A, 25 gives Z, and 26 starts again
      // at A.
      o.arguments.add(QStringLiteral("--port"), station.port);
      // A station the file leaves unnamed gets the name program would give it.
      const QString name = station.name.isEmpty()
                               ? QString(QChar(u'A' + static_cast<char16_t>(i % 26)))
                               : station.name;
      o.arguments.add(QStringLiteral("--station"), name);
      // Its scanner too, unless the command line names the scanners or allocates the serials.
      if (!station.scanner.isEmpty() && fileScanners) {
        // The scanner is tied to its station by name, not by position, since some stations may
        // have none: station B with scanner X becomes "--scanner B=X".
        o.arguments.add(QStringLiteral("--scanner"), name + QLatin1Char('=') + station.scanner);
      }
    }
    if (!file.stations.isEmpty()) {
      o.optionsFrom.append(
          {QStringLiteral("--port"), file.path + QStringLiteral(": \"stations\"")});
    }
  }
}

// The global options' values, checked.
std::optional<QString> takeGlobals(const Arguments &given, const QProcessEnvironment &env,
                                   const SettingsFile &file, GlobalOptions &o) {
  o.ports = given.values("--port");
  // The environment names one port at most, and only when no --port came before the command; the
  // two sources are never merged.
  if (o.ports.isEmpty() && !env.value(QStringLiteral("SSI_PORT")).isEmpty()) {
    o.ports << env.value(QStringLiteral("SSI_PORT"));
  }
  // A program run takes the file's stations rather than its one port.
  const bool stations =
      o.command != nullptr && o.command->ports == PortUse::Many && !file.stations.isEmpty();
  if (o.ports.isEmpty() && !stations && file.values.contains(QStringLiteral("port"))) {
    o.ports << file.values.value(QStringLiteral("port"));
  }
  // Runs once the source has been settled, so a name from the environment or the file's "port" is
  // held to the same rules as one typed.
  for (const QString &port : std::as_const(o.ports)) {
    if (const QString error = portNameError(port); !error.isEmpty()) {
      return error;
    }
  }
  o.logPath = given.value("--log").value_or(QString());
  o.json = given.has("--json");
  o.settingsPath = file.path;
  o.labelPrinter = file.values.value(QStringLiteral("label_printer"));
  if (const auto wait = given.value("--wait")) {
    o.wait = true;
    // Both "--wait" and "--wait=" arrive as an empty value; waitSeconds then stays 0, which means
    // for ever. A typed 0 is refused below, so it cannot be mistaken for that.
    if (!wait->isEmpty()) {
      // The limit is 24 days: 86400 * 24 = 2073600 seconds. As milliseconds that is 2073600000,
      // still within a 32-bit int (2147483647); 25 days would not be. The text of the refusal
      // repeats the number and has to change with it.
      const auto seconds = parseNumber(*wait, 1, qint64{86'400} * 24);
      if (!seconds) {
        return QStringLiteral("--wait=%1: give seconds from 1 to 2073600").arg(*wait);
      }
      o.waitSeconds = static_cast<int>(*seconds);
    }
  }
  // When no source gives a value, the default in GlobalOptions stands; the same holds for the
  // time-out and the retries below. A refusal quotes `what`, so the user sees which source to
  // correct.
  if (const auto baud = pick(given, "--baud", env, "SSI_BAUD", file, "baud")) {
    QString error;
    const auto speed = parseSpeed(baud->what, baud->value, error);
    if (!speed) {
      return error;
    }
    o.speed = *speed;
  }
  if (const auto timeout = pick(given, "--timeout", env, "SSI_TIMEOUT", file, "timeout")) {
    const auto ms = parseNumber(timeout->value, 1, 3'600'000);
    if (!ms) {
      return QStringLiteral("%1: give milliseconds from 1 to 3600000").arg(timeout->what);
    }
    o.timeoutMs = static_cast<int>(*ms);
  }
  if (const auto retries = pick(given, "--retries", env, "SSI_RETRIES", file, "retries")) {
    // Zero is allowed and means a read is asked only once. The default of 2 makes up to three
    // attempts, so an encoder that stays silent costs about three time-outs.
    const auto n = parseNumber(retries->value, 0, 10);
    if (!n) {
      return QStringLiteral("%1: give a whole number from 0 to 10").arg(retries->what);
    }
    o.retries = static_cast<int>(*n);
  }
  return std::nullopt;
}

// Checks one command line; help and version are picked out by the caller.
std::optional<QString> parseLine(const QStringList &args, const QProcessEnvironment &env,
                                 GlobalOptions &o, QString &hint) {
  // Collected first and judged after the loop, because the settings file that completes them is
  // known only once --config has been seen.
  Arguments globals;
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString &arg = args[i];
    // The first operand is the command, and finding it switches the parser over: from here on
    // options are looked up in the command's table and stored in o.arguments instead of globals.
    if (o.command == nullptr && isOperand(arg)) {
      o.command = findCommand(arg);
      if (o.command == nullptr) {
        if (const auto near = nearestCommand(arg)) {
          hint = QStringLiteral("did you mean %1?").arg(*near);
        }
        return QStringLiteral("unknown command %1").arg(arg);
      }
      continue;
    }
    if (isOperand(arg)) {
      o.arguments.operands << arg;
      continue;
    }
    QString name = arg;
    std::optional<QString> value;
    // Splits at the first '=' only, so "--scanner=B=X" keeps "B=X" as its value. The '=' must
    // stand after at least one letter of a name (index above 2), and short options are not split.
    if (const qsizetype eq = arg.indexOf('='); arg.startsWith(QLatin1String("--")) && eq > 2) {
      name = arg.left(eq);
      value = arg.mid(eq + 1);
    }
    const OptionRow *known = o.command == nullptr ? findOption(kGlobalOptions, name)
                                                   : findOption(o.command->options, name);
    if (known == nullptr) {
      hint = optionHint(o.command, name);
      return o.command == nullptr ? QStringLiteral("unknown option %1").arg(arg)
                                  : QStringLiteral("unknown option %1 for %2")
                                        .arg(name, QLatin1String(o.command->name));
    }
    // An optional value never takes the next argument: in "--wait 30 read", 30 would be read as
    // the command. Only "--wait=30" gives the seconds.
    if (known->optionalValue) {
      value = value.value_or(QString());
    } else if (known->value == nullptr) {
      if (value) {
        return QStringLiteral("%1 takes no value").arg(name);
      }
    } else if (!value) {
      if (i + 1 >= args.size()) {
        return QStringLiteral("%1 needs a value").arg(name);
      }
      // The next argument is taken as it is, even with a leading dash; that is how "--log -"
      // works. Moving i past it keeps it from being read again as an operand or option.
      value = args[++i];
    }
    (o.command == nullptr ? globals : o.arguments).add(name, value.value_or(QString()));
  }
  QString error;
  const auto config = globals.value("--config");
  // Besides the path, readSettings() is told whether the user named the file or it is only the
  // default place.
  const auto file =
      readSettings(config.value_or(defaultSettingsPath(env)), config.has_value(), error);
  if (!file) {
    return error;
  }
  // Comes before the check for a missing command, so a bad global value is reported first, and
  // before takeCommandSettings(), which reads o.ports.
  if (auto refused = takeGlobals(globals, env, *file, o)) {
    return refused;
  }
  if (o.command == nullptr) {
    return QStringLiteral("no command given");
  }
  takeCommandSettings(env, *file, o);
  // The table gives the operands as one text with spaces between them. "A [B]" makes two wanted
  // and one required, so one or two operands are accepted.
  const QStringList wanted =
      QString::fromLatin1(o.command->operands).split(' ', Qt::SkipEmptyParts);
  const QStringList &got = o.arguments.operands;
  if (got.size() > wanted.size()) {
    return QStringLiteral("%1: unexpected %2")
        .arg(QLatin1String(o.command->name), got[wanted.size()]);
  }
  // "[FILE]" is an operand that may be left out.
  const auto required = std::count_if(wanted.begin(), wanted.end(),
                                      [](const QString &w) { return !w.startsWith('['); });
  if (got.size() < required) {
    return QStringLiteral("%1 needs %2")
        .arg(QLatin1String(o.command->name), QLatin1String(o.command->missing));
  }
  return std::nullopt;
}

} // namespace

// Tells a flag that was given from one that was not; value() would return an empty text for a
// flag, not nullopt.
bool Arguments::has(const char *name) const {
  for (const auto &[n, v] : given_) {
    if (n == QLatin1String(name)) {
      return true;
    }
  }
  return false;
}

// Goes through the whole list so that a later option overrides an earlier one: "--baud 9600 --baud
// 19200" gives 19200.
std::optional<QString> Arguments::value(const char *name) const {
  std::optional<QString> last;
  for (const auto &[n, v] : given_) {
    if (n == QLatin1String(name)) {
      last = v;
    }
  }
  return last;
}

QStringList Arguments::values(const char *name) const {
  QStringList all;
  for (const auto &[n, v] : given_) {
    if (n == QLatin1String(name)) {
      all << v;
    }
  }
  return all;
}

// Repeats are appended, not replaced; value() and values() depend on the order in which they were
// given.
void Arguments::add(const QString &name, const QString &value) { given_.append({name, value}); }

std::span<const OptionRow> globalOptions() { return kGlobalOptions; }

// Base 10 is fixed, so "010" is ten and "0x10" is refused. A number too large for 64 bits clears
// ok, so the range check never sees an overflowed value.
std::optional<qint64> parseNumber(const QString &text, qint64 min, qint64 max) {
  bool ok = false;
  const qint64 v = text.toLongLong(&ok, 10);
  if (!ok || v < min || v > max) {
    return std::nullopt;
  }
  return v;
}

// The default speed in GlobalOptions is taken by its index in the table; inserting or reordering
// rows stops the build here instead of silently changing the default.
static_assert(kSpeedTable[3].bps == 9600, "GlobalOptions starts at 9600 bit/s");

// A text that is no number gives an empty bps, which equals no rate, so it ends in the same
// message as a number that is not in the table. `error` is written only on failure.
std::optional<SpeedEntry> parseSpeed(const QString &what, const QString &text, QString &error) {
  const auto bps = parseNumber(text, 1, 1'000'000);
  QStringList rates;
  for (const SpeedEntry &e : kSpeedTable) {
    if (bps == e.bps) {
      return e;
    }
    rates << QLatin1String(e.text);
  }
  // By now the loop has collected every rate. The last is taken off so the list reads "A, B and
  // C"; takeLast() needs a table that is not empty.
  const QString last = rates.takeLast();
  error = QStringLiteral("%1: the speeds are %2 and %3").arg(what, rates.join(", "), last);
  return std::nullopt;
}

// Works in two passes. The first takes out the options that may stand anywhere, and parseLine()
// reads the rest in order. The options found stay in the result even when the line is refused, so
// the caller can still honour --help after an error.
ParsedLine parseCommandLine(const QStringList &args, const QProcessEnvironment &env) {
  ParsedLine line;
  QStringList rest;
  for (const QString &a : args) {
    if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
      line.options.help = true;
    } else if (a == QLatin1String("-V") || a == QLatin1String("--version")) {
      line.options.version = true;
    } else if (a == QLatin1String("--completion-words")) {
      line.options.completionWords = true;
    } else if (a == QLatin1String("--manual-page")) {
      line.options.manualPage = true;
    } else if (a == QLatin1String("-q") || a == QLatin1String("--quiet")) {
      line.options.quiet = true;
    } else if (a == QLatin1String("--verbose")) {
      ++line.options.verbosity;
    } else if (a.size() > 1 && a.count('v') == a.size() - 1 && a.startsWith('-') &&
               !a.startsWith(QLatin1String("--"))) {
      line.options.verbosity += static_cast<int>(a.size() - 1); // -v, -vv
    } else {
      rest << a;
    }
  }
  if (const auto error = parseLine(rest, env, line.options, line.hint)) {
    line.error = *error;
  } else if (line.options.quiet && line.options.verbosity > 0) {
    line.error = QStringLiteral("-q and -v say opposite things: give one");
  }
  return line;
}

} // namespace ssi::cli
