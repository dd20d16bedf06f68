// ssi-cli help [COMMAND]: the whole manual, or one command's part of it.
#include "cli/command.h"
#include "cli/nearest_word.h"

namespace ssi::cli {

namespace {

// command_ carries the answer from parse to run. It stays null when no operand is given, and run
// then prints the whole manual. Operands after the first are not looked at.
class HelpCommand final : public CommandBase {
public:
  std::optional<QString> parse(const Arguments &args) override {
    if (args.operands.isEmpty()) {
      return std::nullopt;
    }
    const QString &name = args.operands.first();
    command_ = findCommand(name);
    // An unknown name is refused here, so a null command_ in run can only mean that no name was
    // given. The nearest known name is offered only when nearestCommand settles on one.
    if (command_ == nullptr) {
      const auto near = nearestCommand(name);
      return near ? QStringLiteral("unknown command %1 (did you mean %2?)").arg(name, *near)
                  : QStringLiteral("unknown command %1 (see ssi-cli --help)").arg(name);
    }
    return std::nullopt;
  }

  void run(Session &s) override {
    s.out.text(command_ == nullptr ? helpText() : commandHelpText(*command_));
    s.finish(Outcome::Done);
  }

private:
  const CommandEntry *command_ = nullptr;
};

} // namespace

std::unique_ptr<CommandBase> makeHelpCommand() { return std::make_unique<HelpCommand>(); }

} // namespace ssi::cli
