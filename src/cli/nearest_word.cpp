/*
 * Guesses which known word a mistyped one was meant to be, or gives nothing when the guess would
 * be doubtful. A word that is the only one to begin with the typed text wins at once; otherwise
 * the single closest word by edit distance is taken. nearestCommand applies this to the names in
 * the command table.
 */
#include "nearest_word.h"

#include "command.h"

#include <algorithm>
#include <vector>

namespace ssi::cli {
namespace {

// Edits between a and b, a swap of two neighbours counting as one.
qsizetype editDistance(const QString &a, const QString &b) {
  const qsizetype n = a.size();
  const qsizetype m = b.size();
  // d[i][j] is the distance between the first i letters of a and the first j of b. Row and column
  // 0 stand for an empty prefix.
  std::vector<std::vector<qsizetype>> d(static_cast<std::size_t>(n + 1),
                                        std::vector<qsizetype>(static_cast<std::size_t>(m + 1)));
  const auto at = [&d](qsizetype i, qsizetype j) -> qsizetype & {
    return d[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
  };
  for (qsizetype i = 0; i <= n; ++i) {
    at(i, 0) = i;
  }
  for (qsizetype j = 0; j <= m; ++j) {
    at(0, j) = j;
  }
  for (qsizetype i = 1; i <= n; ++i) {
    for (qsizetype j = 1; j <= m; ++j) {
      const qsizetype cost = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // "hlep" against "help" costs 1 through this step, where two replacements would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
      }
    }
  }
  return at(n, m);
}

} // namespace

std::optional<QString> nearestWord(const QString &typed, const QStringList &known) {
  // One letter matches too much to guess from.
  constexpr qsizetype kMostEdits = 2;
  if (typed.size() < 2) {
    return std::nullopt;
  }
  QStringList begun;
  for (const QString &word : known) {
    if (word.startsWith(typed)) {
      begun << word;
    }
  }
  // The distance limit does not apply here: "cert" finds "certificate", seven letters longer, if
  // no other word begins that way.
  if (begun.size() == 1) {
    return begun.first();
  }
  std::optional<QString> best;
  // Starting one above the limit means that only distances of 0 to 2 can set best.
  qsizetype bestDistance = kMostEdits + 1;
  bool tie = false;
  for (const QString &word : known) {
    const qsizetype distance = editDistance(typed, word);
    if (distance < bestDistance) {
      best = word;
      bestDistance = distance;
      tie = false;
    } else if (distance == bestDistance) {
      tie = true;
    }
  }
  // Two words equally close give no guess. The distance must also be below the typed length, so a
  // two-letter word can't match one that shares nothing with it.
  if (best && !tie && bestDistance < typed.size()) {
    return best;
  }
  return std::nullopt;
}

std::optional<QString> nearestCommand(const QString &typed) {
  QStringList names;
  for (const CommandEntry &c : commandTable()) {
    names << QLatin1String(c.name);
  }
  return nearestWord(typed, names);
}

} // namespace ssi::cli
