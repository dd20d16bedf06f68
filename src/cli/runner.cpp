#include "runner.h"

#include "command.h"
#include "log_target.h"

#include <QCoreApplication>

namespace ssi::cli {

void QtEventLoop::exec() {
  if (!quit_) {
    QCoreApplication::exec();
  }
}

void QtEventLoop::quit() {
  quit_ = true;
  QCoreApplication::exit(0);
}

namespace {

QString optionWords(std::span<const OptionSpec> options) {
  QString t;
  for (const OptionSpec &o : options) {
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

int run(const QStringList &args, const Outside &outside) {
  const ParsedLine line = parseCommandLine(args);
  const GlobalOptions &options = line.options;
  Output out(options.json, outside.out, outside.err);
  out.setQuiet(options.quiet);
  out.setVerbosity(options.verbosity);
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
    return exitCode(Outcome::BadInput);
  }
  // Before the command reads its files, and before the log can overwrite one of them.
  if (const auto clash = logClash(options)) {
    out.message(*clash);
    return exitCode(Outcome::BadInput);
  }
  std::unique_ptr<CommandBase> command = options.command->make();
  if (const auto error = command->parse(options.arguments)) {
    out.message(*error);
    return exitCode(Outcome::BadInput);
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
  return exitCode(outcome.value_or(Outcome::Interrupted));
}

} // namespace ssi::cli
