// The simulator takes -V, -q and -v as ssi-cli and the window do.
#include "sim/cli.h"

#include <gtest/gtest.h>

namespace {

using sim::CommandLine;

TEST(CommandLineConventions, VersionQuietAndVerboseMeanWhatTheyMeanElsewhere) {
  const struct {
    std::vector<std::string> args;
    CommandLine::Action action;
    bool verbose;
    bool quiet;
  } cases[] = {
      {{"-V"}, CommandLine::Action::Version, false, false},
      {{"--version"}, CommandLine::Action::Version, false, false},
      {{"-v"}, CommandLine::Action::Run, true, false},
      {{"-vv"}, CommandLine::Action::Run, true, false},
      {{"--verbose"}, CommandLine::Action::Run, true, false},
      {{"-q"}, CommandLine::Action::Run, false, true},
      {{"--quiet", "--type", "singleturn"}, CommandLine::Action::Run, false, true},
      {{"-q", "-v"}, CommandLine::Action::Error, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.front());
    const CommandLine cl = sim::parseCommandLine(c.args);
    EXPECT_EQ(cl.action, c.action) << cl.error;
    if (cl.action == CommandLine::Action::Run) {
      EXPECT_EQ(cl.options.verbose, c.verbose);
      EXPECT_EQ(cl.quiet, c.quiet);
    }
  }
}

} // namespace
