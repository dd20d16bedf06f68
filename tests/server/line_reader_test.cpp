/*
 * Feeds a LineReader pieces of text and checks which whole lines come out, how many bytes stay
 * pending and when it refuses. Finished lines are appended to the caller's vector, so one vector
 * gathers the lines of several reads. A line over the limit makes feed return false, and the
 * reader then stays closed to whatever follows.
 */
#include "server/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ssi::server {
namespace {

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsWhatArrivesIntoWholeLines) {
  struct Case {
    const char *name;
    std::vector<std::string> reads;
    Lines lines;
    std::size_t pending;
  };
  // The last number counts the bytes after the last newline: {"c" leaves 4. In the CR LF case the
  // CR ends one read and its LF opens the next, yet the line must come out as "y" without the CR.
  const std::vector<Case> cases{
      {"several in one read", {"{\"a\":1}\n{\"b\":2}\n{\"c\""}, {"{\"a\":1}", "{\"b\":2}"}, 4},
      {"one over several reads", {"{\"a\"", ":1", "}\n"}, {"{\"a\":1}"}, 0},
      {"a newline alone ends an empty line", {"\n\n"}, {"", ""}, 0},
      {"CR LF as one end", {"x\r\ny\r", "\n"}, {"x", "y"}, 0},
      {"nothing yet", {"{\"a\":"}, {}, 5},
  };
  for (const Case &c : cases) {
    LineReader reader;
    Lines got;
    for (const std::string &r : c.reads) {
      EXPECT_TRUE(reader.feed(r, got)) << c.name;
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(reader.pending(), c.pending) << c.name;
  }
}

TEST(LineReader, TakesALineOfTheLimitAndRefusesOneByteMore) {
  LineReader reader(8);
  Lines got;
  EXPECT_TRUE(reader.feed("12345678\n", got));
  EXPECT_EQ(got, Lines{"12345678"});

  // Over the limit in pieces, with no newline: refused before the line ends.
  got.clear();
  EXPECT_TRUE(reader.feed("1234", got));
  EXPECT_TRUE(reader.feed("5678", got));
  EXPECT_FALSE(reader.feed("9", got));
  EXPECT_TRUE(reader.overflowed());
  EXPECT_EQ(reader.pending(), 0U);
  // Once over, nothing more is taken, not even whole lines.
  EXPECT_FALSE(reader.feed("\nok\n", got));
  EXPECT_TRUE(got.empty());
}

TEST(LineReader, LinesBeforeTheLongOneAreStillGiven) {
  LineReader reader(4);
  Lines got;
  EXPECT_FALSE(reader.feed("ab\ncd\n0123456789\nef\n", got));
  EXPECT_EQ(got, (Lines{"ab", "cd"}));
}

TEST(LineReader, TheDefaultLimitIsOneMebibyte) {
  LineReader reader;
  Lines got;
  const std::string full(kMaxLineBytes, 'x');
  EXPECT_TRUE(reader.feed(full + "\n", got));
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].size(), kMaxLineBytes);
  // The limit applies without a newline too.
  EXPECT_FALSE(reader.feed(full + "x", got));
}

} // namespace
} // namespace ssi::server
