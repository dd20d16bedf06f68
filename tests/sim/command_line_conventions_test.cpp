// The simulator takes -V, -q and -v as ssi-cli and the window do.
#include "sim/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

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
    // Names the failing row by its first argument, so a row needs at least one.
    SCOPED_TRACE(c.args.front());
    const CommandLine cl = sim::parseCommandLine(c.args);
    EXPECT_EQ(cl.action, c.action) << cl.error;
    // The flags are compared only for Run. The two true values in the last row are therefore never
    // checked: what counts there is that -q together with -v gives Error.
    if (cl.action == CommandLine::Action::Run) {
      EXPECT_EQ(cl.options.verbose, c.verbose);
      EXPECT_EQ(cl.quiet, c.quiet);
    }
  }
}

// The manual page is written by hand: every option the simulator takes must be in it.
TEST(CommandLineConventions, TheManualPageNamesEveryOption) {
  std::ifstream file(SSI_SIM_MAN_PAGE);
  ASSERT_TRUE(file) << SSI_SIM_MAN_PAGE;
  std::stringstream page;
  page << file.rdbuf();
  const std::string usage = sim::usageText();
  // Matches long options only, so -V, -q and -v are not looked up in the page.
  const std::regex option("--[a-z-]+");
  int options = 0;
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option);
       it != std::sregex_iterator(); ++it, ++options) {
    std::string escaped;
    for (const char c : it->str()) {
      // The page is searched as roff source, where a hyphen is written \-, so --quiet is looked
      // for as \-\-quiet.
      escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    }
    EXPECT_NE(page.str().find(escaped), std::string::npos) << it->str();
  }
  // Without this a usage text with no options would pass, as the loop would check nothing. An
  // option named twice counts twice.
  EXPECT_GT(options, 20);
}

} // namespace
