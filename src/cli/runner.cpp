#include "runner.h"

#include "command.h"
#include "log_target.h"
#include "platform/qt_port_directory.h"
#include "platform/qt_timer.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace ssi::cli {

void QtEventLoop::exec() {
  // A command may finish before the loop starts, and QCoreApplication::exit() does nothing to a
  // loop that is not running yet: without the flag, exec() would then wait for a quit that has
  // already come.
  if (!quit_) {
    QCoreApplication::exec();
  }
}

void QtEventLoop::quit() {
  quit_ = true;
  QCoreApplication::exit(0);
}

namespace {

QString optionWords(std::span<const OptionRow> options) {
  QString t;
  for (const OptionRow &o : options) {
    t += ' ' + QLatin1String(o.name) + (o.value != nullptr && !o.optionalValue ? "=" : "");
  }
  return t;
}

} // namespace

QString completionWords() {
  QString t = QStringLiteral("global") + optionWords(globalOptions()) + '\n';
  for (const CommandEntry &c : commandTable()) {
    t += QLatin1String(c.name) + optionWords(c.options) + '\n';
  }
  t += QStringLiteral("speeds");
  for (const SpeedEntry &e : kSpeedTable) {
    t += ' ' + QLatin1String(e.text);
  }
  return t + '\n';
}

namespace {

// A command's own --json (program, records) means what the global one does; a line refused before
// its options were sorted still answers in JSON when --json stands in it.
bool wantsJson(const QStringList &args, const ParsedLine &line) {
  if (!line.error.isEmpty()) {
    return args.contains(QStringLiteral("--json"));
  }
  return line.options.json || line.options.arguments.has("--json");
}

// Outcomes that come with a result of their own (the differences, program's summary).
bool carriesResult(Outcome outcome) {
  return outcome == Outcome::Differs || outcome == Outcome::NotAllProgrammed;
}

} // namespace

int run(const QStringList &args, const Outside &outside) {
  const ParsedLine line = parseCommandLine(args);
  const GlobalOptions &options = line.options;
  Output out(wantsJson(args, line), outside.out, outside.err);
  out.setQuiet(options.quiet);
  out.setVerbosity(options.verbosity);
  const auto fail = [&out](Outcome outcome) {
    if (!carriesResult(outcome)) {
      out.failure(exitCode(outcome));
    }
    return exitCode(outcome);
  };
  if (options.help) {
    // "write --help": that command's part of the manual.
    out.text(options.command != nullptr ? commandHelpText(*options.command) : helpText());
    return exitCode(Outcome::Done);
  }
  if (options.manualPage) {
    out.text(manualPage());
    return exitCode(Outcome::Done);
  }
  if (options.completionWords) {
    out.text(completionWords());
    return exitCode(Outcome::Done);
  }
  if (options.version) {
    out.text(QStringLiteral("ssi-cli %1\n").arg(QCoreApplication::applicationVersion()));
    return exitCode(Outcome::Done);
  }
  if (!line.error.isEmpty()) {
    out.message(QStringLiteral("%1 (%2)").arg(
        line.error, line.hint.isEmpty() ? QStringLiteral("see ssi-cli --help") : line.hint));
    out.plainMessage(usageLine(options.command));
    return fail(Outcome::BadInput);
  }
  // Before the command reads its files, and before the log can overwrite one of them.
  if (const auto clash = logClash(options)) {
    out.message(*clash);
    return fail(Outcome::BadInput);
  }
  std::unique_ptr<CommandBase> command = options.command->make();
  if (const auto error = command->parse(options.arguments)) {
    QString said = *error;
    // An option the command line did not give says where it came from.
    for (const auto &[option, from] : options.optionsFrom) {
      if (said.contains(option)) {
        said += QStringLiteral(" (from %1)").arg(from);
        break;
      }
    }
    out.message(said);
    return fail(Outcome::BadInput);
  }

  std::optional<Outcome> outcome;
  Session session{out, options, outside, [&](Outcome o) {
                    if (!outcome) {
                      outcome = o;
                      outside.loop.quit();
                    }
                  }};
  command->run(session);
  outside.loop.exec();
  command.reset(); // its replies, its client and its ports go before the loop's objects
  return fail(outcome.value_or(Outcome::Interrupted));
}

int runOnThisMachine(int argc, char *argv[], const char *version, bool endAtOnce) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("ssi-cli"));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(version));
  QtPortDirectory directory;
  QtTimerFactory timers;
  QtEventLoop loop;
  QStringList args = QCoreApplication::arguments();
  args.removeFirst();
  const int code = run(args, {directory, makeSerialPort, timers, loop});
  if (endAtOnce) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

} // namespace ssi::cli
