// The manual (--help, help COMMAND, and the man page) written from the command table.
#include "command.h"
#include "runner.h"

#include "protocol/device_types.h"

#include <QCoreApplication>

#include <array>
#include <string>

namespace ssi::cli {
namespace {

// "--period MS" or "--follow"; "[--station NAME]..." in a synopsis.
QString optionWords(const OptionRow &o) {
  // An optional value is joined with "=" inside brackets, as in "--name[=VALUE]"; a required one
  // follows a space. A null value marks a plain switch.
  if (o.optionalValue) {
    return QStringLiteral("%1[=%2]").arg(QLatin1String(o.name), QLatin1String(o.value));
  }
  return o.value == nullptr
             ? QLatin1String(o.name)
             : QStringLiteral("%1 %2").arg(QLatin1String(o.name), QLatin1String(o.value));
}

// Options as a list: the name in a column, its help beside it.
QString optionList(std::span<const OptionRow> options, int indent) {
  // Help starts at indent + 16: the name is padded to 15 characters and a space follows. With
  // indent 2, "--period MS" (11 characters) gets 4 spaces and that one more, so its help starts
  // after 18 characters, the width of pad. A longer name is not cut; it pushes its first help line
  // to the right.
  constexpr int kColumn = 16;
  const QString pad(indent + kColumn, ' ');
  QString t;
  for (const OptionRow &o : options) {
    const QStringList lines = QString::fromLatin1(o.help).split('\n');
    t += QString(indent, ' ') + optionWords(o).leftJustified(kColumn - 1) + ' ' + lines.first() +
         '\n';
    for (qsizetype i = 1; i < lines.size(); ++i) {
      t += pad + lines[i] + '\n';
    }
  }
  return t;
}

QString synopsis(const CommandEntry &c) {
  QString t = QLatin1String(c.name);
  // operands is read without a null test: a command that takes none needs an empty string.
  if (*c.operands != '\0') {
    t += ' ' + QLatin1String(c.operands);
  }
  for (const OptionRow &o : c.options) {
    t += QStringLiteral(" [%1]").arg(optionWords(o));
    if (o.repeats) {
      t += QLatin1String("...");
    }
  }
  return t;
}

// What each device type can hold, from the same limits the encoder and the window apply.
QString valueRanges() {
  // manualPage takes this text apart again: it drops the first line and looks for the one that
  // starts with two spaces and "With". Change either only together with the code there.
  QString t = QStringLiteral("Values:\n");
  std::int32_t minFullScale = 2;
  for (const DeviceTypeRow &d : kDeviceTypes) {
    const DeviceLimits &limits = d.limits;
    // The rule text below prints the last row's minimum; the initial 2 stands only for an empty
    // table. The text goes on with 4 and 8, so it counts on a minimum of 2.
    minFullScale = limits.minFullScale;
    QString line = QStringLiteral("  %1: full_scale %2 to %3")
                       .arg(QLatin1String(d.key.data(), static_cast<qsizetype>(d.key.size())))
                       .arg(limits.minFullScale)
                       .arg(limits.maxFullScale);
    if (d.multiturn()) {
      line += QStringLiteral(", turns 1 to %1").arg(limits.maxTurns);
    }
    t += line + QLatin1Char('\n');
  }
  t += QStringLiteral(
           "  With \"gray\" the full scale is a power of 2 (%1, 4, 8, ...). The turns are a\n"
           "  power of 2; the full scale is at least the turns and at most %2 times the\n"
           "  turns (counts per turn).\n")
           .arg(minFullScale)
           .arg(DeviceLimits::kMaxCountsPerTurn);
  return t;
}

} // namespace

namespace {

// The options every program of the package takes anywhere on the line.
struct ConventionOption {
  const char *names;
  const char *help;
};
const std::array kConventions{
    ConventionOption{"-h, --help", "show this manual; with a command, that command's part"},
    ConventionOption{"-V, --version", "show the version"},
    ConventionOption{"-q, --quiet",
                     "results, errors, warnings and what asks you to act (turn the\n"
                     "shaft) only: no notes or progress on standard error"},
    ConventionOption{"-v, --verbose",
                     "each request and answer on standard error, as --log -\n"
                     "writes them; -vv also the port opened, how it was found,\n"
                     "its speed and time-out"},
};

QString conventionList() {
  // Same widths as optionList at indent 2, because helpText prints this list straight after the
  // global options: 2 + 16 puts the help of both in one column. Change them together.
  constexpr int kColumn = 16;
  QString t;
  for (const ConventionOption &o : kConventions) {
    const QStringList lines = QString::fromLatin1(o.help).split('\n');
    t += QStringLiteral("  ") + QString::fromLatin1(o.names).leftJustified(kColumn - 1) + ' ' +
         lines.first() + '\n';
    for (qsizetype i = 1; i < lines.size(); ++i) {
      t += QString(2 + kColumn, ' ') + lines[i] + '\n';
    }
  }
  return t;
}

// Used twice: --help keeps these line breaks, while the man page joins the lines with spaces for
// roff to fill. Both drop empty lines, so a blank line cannot part paragraphs here.
const char *const kSettings =
    "What the command line leaves out comes from the environment (SSI_PORT,\n"
    "SSI_BAUD, SSI_TIMEOUT, SSI_RETRIES, SSI_RECORD, SSI_OPERATOR), then from the\n"
    "settings file (--config FILE, else $XDG_CONFIG_HOME/ssi-programmer/ssi-cli.json):\n"
    "one JSON object with any of \"port\", \"baud\", \"timeout\", \"retries\",\n"
    "\"record\", \"operator\", \"align_timeout\", \"ask_serial\" (true or false),\n"
    "\"stations\" (program's, in order: a list of {\"name\", \"port\", \"scanner\"}),\n"
    "\"label_printer\" (program's and label's --label-printer), \"certificates\" and\n"
    "\"signing_key\" (program's --certificates and --signing-key; the key only when\n"
    "certificates are asked for). A station's scanner is its --scanner (unless the\n"
    "command line gives --scanner or --serial-from). A file with another key or a\n"
    "value of the wrong kind is refused (exit 2).\n";

// The device keys come from their table.
const char *parameterFiles() {
  // Static because callers get a bare pointer into it: the text is built at the first call and
  // lives until the program ends, so no caller may free it.
  static const std::string text =
    "A JSON object: \"device\" (" + deviceKeyList("\"") + "),\n"
    "\"output_code\" (\"gray\" or \"binary\"), \"full_scale\" (an integer) and, for the\n"
    "multiturn types only, \"turns\" (an integer). \"programmed\" and \"counts_per_turn\",\n"
    "written by save and read --json, are accepted and ignored, so the output of\n"
    "read --json can be given to write. A key given twice, or a path that is no\n"
    "regular file (a FIFO, a device, a folder), is refused.";
  return text.c_str();
}

struct ExitStatus {
  const char *code;
  const char *meaning;
};
// The codes are typed here as text, not taken from ExitCode, so a new or changed code has to be
// entered in both places. 130 has no enumerator there.
const std::array kExitStatus{
    ExitStatus{"0", "done (and verified)"},
    ExitStatus{"1", "the encoder refused (its device error text is printed) or the read-back\n"
                    "differs (every differing value is printed)"},
    ExitStatus{"2", "bad command line or bad parameter file, or a file for another device type\n"
                    "(nothing was sent that changes the encoder)"},
    ExitStatus{"3", "the port is missing, busy or not permitted, the link was lost, or no\n"
                    "backup could be kept (nothing was written; see --no-backup)"},
    ExitStatus{"4", "no answer within the time-out"},
    ExitStatus{"130", "stopped by Ctrl+C or SIGTERM before it was done (a write says which\n"
                      "values went out and the restore that puts back the backup)"},
};

// The backslash after --ask-serial continues one shell command on the next line, so the line
// breaks matter: print this through indented or manExamples, not through paragraph, which joins
// lines.
const char *const kExamples = "ssi-cli --port /dev/ttyUSB0 read\n"
                              "ssi-cli save encoder.json\n"
                              "ssi-cli write encoder.json\n"
                              "ssi-cli diff encoder.json\n"
                              "ssi-cli restore\n"
                              "ssi-cli position --follow --period 100\n"
                              "ssi-cli program encoder.json --ask-serial \\\n"
                              "    --port /dev/ttyUSB0 --port /dev/ttyUSB1\n"
                              "ssi-cli records --since 2026-12-15 --csv > batch.csv\n";

QString indented(const char *text, int by) {
  QString t;
  // Empty parts are skipped, so a newline at the end of a text adds no blank line, and blank lines
  // inside it vanish too. Even with by = 0 each line ends in a newline, which commandHelpText
  // relies on.
  for (const QString &line : QString::fromLatin1(text).split('\n', Qt::SkipEmptyParts)) {
    t += QString(by, ' ') + line + '\n';
  }
  return t;
}

} // namespace

QString helpText() {
  QString t = QStringLiteral("Usage: ssi-cli");
  for (const OptionRow &o : globalOptions()) {
    t += QStringLiteral(" [%1]").arg(optionWords(o));
  }
  t += QStringLiteral(
      " COMMAND [ARGS]\n"
      "Reads, saves, writes and verifies an SSI absolute rotary encoder over its programming "
      "cable.\n\n"
      "Commands:\n");
  for (const CommandEntry &c : commandTable()) {
    t += QStringLiteral("  %1\n").arg(synopsis(c));
    // Unlike indented, this split keeps empty lines, so a blank line in a command's help still
    // separates its parts.
    for (const QString &line : QString::fromLatin1(c.help).split('\n')) {
      t += QStringLiteral("      %1\n").arg(line);
    }
    t += optionList(c.options, 6);
  }
  t += QStringLiteral("\nOptions:\n");
  t += optionList(globalOptions(), 2);
  t += conventionList();
  t += QStringLiteral("\nResults go to standard output, messages for people to standard error.\n"
                      "\nSettings:\n");
  t += indented(kSettings, 2);
  t += QStringLiteral("\nParameter files:\n");
  t += indented(parameterFiles(), 2);
  t += '\n' + valueRanges();
  t += QStringLiteral("\nExit status:\n");
  for (const ExitStatus &e : kExitStatus) {
    const QStringList lines = QString::fromLatin1(e.meaning).split('\n');
    // Two spaces, the code padded to 3 and one space make 6, the indent of the continuation lines
    // below, so "0" and "130" line up. A longer code would break the column.
    t += QStringLiteral("  %1 %2\n").arg(QString::fromLatin1(e.code).leftJustified(3), lines.first());
    for (qsizetype i = 1; i < lines.size(); ++i) {
      t += QStringLiteral("      %1\n").arg(lines[i]);
    }
  }
  t += QStringLiteral("\nExamples:\n") + indented(kExamples, 2);
  return t;
}

QString usageLine(const CommandEntry *command) {
  // Null stands for no particular command. Neither line ends in a newline; the caller adds what it
  // needs.
  if (command == nullptr) {
    return QStringLiteral("Usage: ssi-cli [OPTIONS] COMMAND [ARGS]; ssi-cli help [COMMAND] says "
                          "more");
  }
  return QStringLiteral("Usage: ssi-cli [OPTIONS] %1").arg(synopsis(*command));
}

QString commandHelpText(const CommandEntry &c) {
  QString t = usageLine(&c) + QStringLiteral("\n\n");
  t += indented(c.help, 0);
  if (!c.options.empty()) {
    t += QStringLiteral("\nOptions:\n") + optionList(c.options, 2);
  }
  // Like operands, examples must not be null: an empty string means none.
  if (*c.examples != '\0') {
    t += QStringLiteral("\nExamples:\n") + indented(c.examples, 2);
  }
  t += QStringLiteral("\nThe options that go before the command (--port, --baud, --json, ...) "
                      "and the\nexit status: ssi-cli --help.\n");
  return t;
}

namespace {

// Text for roff: a backslash printed as such, a minus sign where a dash starts an option, and no
// line that roff would take for a request.
QString roff(const QString &text, bool everyDash = false) {
  // Takes plain text and must run just once, before the text is put among roff requests: a second
  // pass would turn the "\-" of the first into "\e\-".
  QString t;
  // A dash after a letter or digit joins a word ("read-back"), unless the word is an option
  // ("--no-verify"); any other dash is a minus, which a reader can paste into a shell.
  bool inOption = false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // In "--no-verify" the first dash sets inOption, the letters keep it, and the dash after "no"
    // becomes "\-" too. In "read-back" the dash follows a letter while inOption is false, so it
    // stays a plain hyphen.
    if (c == '-' && (i == 0 || !text[i - 1].isLetterOrNumber())) {
      inOption = true;
    } else if (!c.isLetterOrNumber() && c != '-' && c != '_') {
      // A space, comma or "=" ends the option, so a later "time-out" gets its hyphen again.
      inOption = false;
    }
    if (c == '-' && (everyDash || inOption)) {
      t += QLatin1String("\\-");
    } else if (c == '\\') {
      t += QLatin1String("\\e");
    } else {
      t += c;
    }
  }
  QStringList lines = t.split('\n');
  // Runs after the escaping, or the backslash of "\&" would itself be escaped. "\&" prints
  // nothing, but keeps a leading dot or quote from starting a request.
  for (QString &line : lines) {
    if (line.startsWith('.') || line.startsWith('\'')) {
      line.prepend(QLatin1String("\\&"));
    }
  }
  return lines.join('\n');
}

// Lines broken for a terminal, as one paragraph that roff fills to the reader's width.
QString paragraph(const char *text) {
  // The join comes before roff, so only the start of the whole paragraph can need "\&".
  return roff(QString::fromLatin1(text).split('\n', Qt::SkipEmptyParts).join(' '));
}

QString manOption(const QString &words, const char *help) {
  // words must be one line: .TP takes the next input line as the tag and sets what follows as the
  // indented body. One arg call for both keeps a "%1" inside either from being replaced.
  return QStringLiteral(".TP\n.B %1\n%2\n").arg(roff(words), paragraph(help));
}

QString manExamples(const char *lines) {
  // trimmed drops the last newline, which would leave an empty line before .EE. Every dash becomes
  // a minus, even in a date such as 2026-12-15, so that a pasted example works.
  return QStringLiteral(".PP\n.RS 4\n.EX\n%1\n.EE\n.RE\n")
      .arg(roff(QString::fromLatin1(lines).trimmed(), true));
}

} // namespace

QString manualPage() {
  const QString version = QCoreApplication::applicationVersion();
  // This literal does not go through roff(), so its dashes and font changes carry their own
  // escapes.
  QString t = QStringLiteral(
                  ".TH SSI\\-CLI 1 \"\" \"ssi-cli %1\" \"User Commands\"\n"
                  // Option names are not hyphenated, and a ragged right edge reads better than
                  // the gaps of a justified narrow terminal.
                  ".nh\n.ad l\n"
                  ".SH NAME\n"
                  "ssi-cli \\- read, save, write and verify SSI encoders from the command line\n"
                  ".SH SYNOPSIS\n"
                  ".B ssi-cli\n"
                  "[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n"
                  ".br\n"
                  ".B ssi-cli help\n"
                  "[\\fICOMMAND\\fR]\n"
                  ".SH DESCRIPTION\n"
                  "Reads, saves, writes and verifies an SSI absolute rotary encoder over its "
                  "programming cable, and programs many encoders on a production line with a "
                  "record of each.\n"
                  "Results go to standard output, messages for people to standard error.\n"
                  "The options before the command apply to every command; each command's own "
                  "options follow it.\n"
                  ".SH OPTIONS\n")
                  .arg(version);
  for (const OptionRow &o : globalOptions()) {
    t += manOption(optionWords(o), o.help);
  }
  for (const ConventionOption &o : kConventions) {
    t += manOption(QLatin1String(o.names), o.help);
  }
  t += QStringLiteral(".SH COMMANDS\n");
  for (const CommandEntry &c : commandTable()) {
    // .B reaches only to the end of its line, so the name, [OPTIONS] and the synopsis stand on
    // three lines that roff fills into one. The synopsis and help are escaped before they go in,
    // which leaves the markup around them intact.
    t += QStringLiteral(".SS %1\n.B ssi-cli\n[\\fIOPTIONS\\fR]\n%2\n.PP\n%3\n")
             .arg(QLatin1String(c.name), roff(synopsis(c)), paragraph(c.help));
    for (const OptionRow &o : c.options) {
      t += manOption(optionWords(o), o.help);
    }
    if (*c.examples != '\0') {
      t += QStringLiteral(".PP\nExamples:\n") + manExamples(c.examples);
    }
  }
  t += QStringLiteral(".SH SETTINGS\n") + paragraph(kSettings) + '\n';
  t += QStringLiteral(".SH PARAMETER FILES\n") + paragraph(parameterFiles()) + '\n';
  // The ranges a line each, then the rule that follows them as one paragraph.
  const QStringList ranges = valueRanges().split('\n', Qt::SkipEmptyParts).mid(1);
  t += QStringLiteral(".PP\nValues:\n.RS 4\n");
  QStringList rule;
  for (const QString &line : ranges) {
    // The line that starts with "  With" is the first to go into rule; from then on rule is not
    // empty and takes all the lines that follow. Without that match the rule would be broken line
    // by line like the ranges.
    if (!rule.isEmpty() || line.startsWith(QLatin1String("  With"))) {
      rule << line.trimmed();
    } else {
      t += roff(line.trimmed()) + QStringLiteral("\n.br\n");
    }
  }
  t += QStringLiteral(".RE\n.PP\n") + roff(rule.join(' ')) + '\n';
  t += QStringLiteral(".SH EXIT STATUS\n");
  for (const ExitStatus &e : kExitStatus) {
    t += QStringLiteral(".TP\n.B %1\n%2\n").arg(QLatin1String(e.code), paragraph(e.meaning));
  }
  // Written as finished roff, with its escapes typed by hand. The SSI_ variables are also named in
  // kSettings, so a new one belongs in both texts.
  t += QStringLiteral(
      ".SH ENVIRONMENT\n"
      ".TP\n.B SSI_PORT\nthe port when no \\-\\-port is given\n"
      ".TP\n.B SSI_BAUD\nthe speed when no \\-\\-baud is given\n"
      ".TP\n.B SSI_TIMEOUT\nthe time\\-out when no \\-\\-timeout is given\n"
      ".TP\n.B SSI_RETRIES\nthe retries of a get when no \\-\\-retries is given\n"
      ".TP\n.B SSI_RECORD\nprogram's and records' \\-\\-record when none is given\n"
      ".TP\n.B SSI_OPERATOR\nprogram's \\-\\-operator when none is given\n"
      ".TP\n.B XDG_CONFIG_HOME\nwhere the settings file is kept (default ~/.config)\n"
      ".TP\n.B XDG_STATE_HOME\nwhere the backups folder is kept (default ~/.local/state)\n"
      ".TP\n.B PGPASSWORD\nthe PostgreSQL password of \\-\\-record (or ~/.pgpass)\n"
      ".SH FILES\n"
      ".TP\n.I $XDG_CONFIG_HOME/ssi\\-programmer/ssi\\-cli.json\n"
      "the settings file (see SETTINGS), or the one \\-\\-config names\n"
      ".TP\n.I $XDG_STATE_HOME/ssi\\-programmer/backups\n"
      "the configuration each write found on the encoder, one parameter file a write\n"
      ".TP\n.I ssi\\-records.sqlite\n"
      "the production records of program, by default\n"
      ".SH EXAMPLES\n");
  t += manExamples(kExamples);
  t += QStringLiteral(".SH SEE ALSO\n"
                      ".BR ssi\\-programmer (1),\n"
                      ".BR ssi\\-encoder\\-sim (1)\n");
  return t;
}

} // namespace ssi::cli
