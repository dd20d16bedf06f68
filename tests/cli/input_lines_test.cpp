// Standard input cut into lines for the serial numbers: however the reads fall, a line is one
// line, and one too long is passed on as too long, never split.
#include "cli/input_lines.h"

#include <gtest/gtest.h>

#include <vector>

namespace ssi::test {
namespace {

TEST(InputLinesTest, ALineIsWholeHoweverTheReadsCutIt) {
  struct Case {
    const char *name;
    std::vector<QByteArray> reads;
    std::vector<QByteArray> lines;
  };
  const QByteArray huge(5000, 'x');
  const std::vector<Case> cases = {
      {"cut anywhere", {"SN-", "1\r", "\nSN-2\nSN", "-3"}, {"SN-1\r", "SN-2", "SN-3"}},
      {"empty lines stay lines", {"\n\nA\n"}, {"", "", "A"}},
      {"longer than the limit, over several reads",
       {huge.left(3000), huge.mid(3000) + "\nSN-9\n"},
       {huge.left(11), "SN-9"}},
      {"exactly the limit", {QByteArray(10, 'y') + "\n"}, {QByteArray(10, 'y')}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QByteArray> lines;
    cli::InputLines input(10, [&](const QByteArray &line) { lines.push_back(line); });
    for (const QByteArray &r : c.reads) {
      input.feed(r.constData(), r.size());
    }
    input.close();
    EXPECT_EQ(lines, c.lines);
  }
}

// A scanner ends its codes with CR, LF or CR LF, as it is set up.
TEST(InputLinesTest, AScannersLinesEndAtCrLfOrCrLf) {
  struct Case {
    const char *name;
    std::vector<QByteArray> reads;
    std::vector<QByteArray> lines;
  };
  const std::vector<Case> cases = {
      {"CR alone", {"SN-1\rSN-2\r"}, {"SN-1", "SN-2"}},
      {"CR LF is one end, cut between reads", {"SN-1\r", "\nSN-2\r\n"}, {"SN-1", "SN-2"}},
      {"LF alone", {"SN-1\nSN-2"}, {"SN-1", "SN-2"}},
      {"LF CR is two ends", {"SN-1\n\rSN-2\n"}, {"SN-1", "", "SN-2"}},
      {"too long up to its CR", {QByteArray(30, 'z') + "\rSN-3\r"}, {QByteArray(11, 'z'), "SN-3"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<QByteArray> lines;
    cli::InputLines input(
        10, [&](const QByteArray &line) { lines.push_back(line); },
        cli::InputLines::Ends::CarriageReturn);
    for (const QByteArray &r : c.reads) {
      input.feed(r.constData(), r.size());
    }
    input.close();
    EXPECT_EQ(lines, c.lines);
  }
}

} // namespace
} // namespace ssi::test
