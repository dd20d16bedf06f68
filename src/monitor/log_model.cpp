/*
 * Keeps a bounded log of frames and presents the rows that pass a filter as a flat table. Rows go
 * from append into waiting_, and flush moves them on to rows_, dropping the oldest beyond the cap.
 * Each kept row has a sequence number, firstSeq_ plus its index in rows_, and visible_ lists in
 * ascending order the numbers of the rows shown. Dropping rows at the front therefore changes
 * firstSeq_ but leaves the remaining numbers valid. Text is made from the raw bytes only on
 * request.
 */
#include "monitor/log_model.h"

#include <QFont>
#include <QTextStream>

#include <algorithm>

namespace ssi {
namespace {

LogKind kindOf(const std::uint8_t *frame, std::size_t length, bool cyclic) {
  switch (frameKind(frame, length)) {
  case FrameKind::Position:
    // The cyclic flag matters for position frames alone; the other kinds ignore it.
    return cyclic ? LogKind::CyclicPosition : LogKind::Position;
  case FrameKind::Get:
    return LogKind::Get;
  case FrameKind::Set:
    return LogKind::Set;
  case FrameKind::Align:
    return LogKind::Align;
  case FrameKind::Unknown:
    break;
  }
  return LogKind::Other;
}

std::uint8_t copyBytes(std::array<std::uint8_t, kMaxFrame> &to, const std::uint8_t *from,
                       std::size_t length) {
  // Bytes beyond the array's capacity are cut off, and the returned count is what was stored, not
  // what was offered.
  const std::size_t n = std::min(length, to.size());
  std::copy_n(from, n, to.begin());
  return static_cast<std::uint8_t>(n);
}

} // namespace

LogRow LogRow::frame(std::int64_t timeUs, bool sent, const std::uint8_t *frame, std::size_t length,
                     bool cyclic) {
  LogRow row;
  row.timeUs = timeUs;
  row.sent = sent;
  row.length = copyBytes(row.bytes, frame, length);
  row.kind = kindOf(frame, length, cyclic);
  return row;
}

LogRow LogRow::dropped(std::int64_t timeUs, DropReason reason, const std::uint8_t *bytes,
                       std::size_t length) {
  LogRow row;
  row.timeUs = timeUs;
  row.length = copyBytes(row.bytes, bytes, length);
  // sent keeps its default of false, so a dropped row reads "received" in the direction column.
  row.kind = LogKind::Dropped;
  row.drop = reason;
  return row;
}

// A cap of 0 is raised to 1, so there is room for at least one row.
LogModel::LogModel(std::size_t cap, QObject *parent)
    : QAbstractTableModel(parent), cap_(std::max<std::size_t>(cap, 1)) {
  shown_.fill(true);
  // A cyclic reading sends ninety frames a second; the rest would scroll out of sight.
  shown_[static_cast<int>(LogKind::CyclicPosition)] = false;
}

void LogModel::append(const LogRow &row) {
  if (waiting_.size() >= cap_) {
    flush(); // nobody flushes (no timer in this state): keep the buffer bounded all the same
  }
  waiting_.push_back(row);
}

void LogModel::trimFront(std::size_t count) {
  count = std::min(count, rows_.size());
  if (count == 0) {
    return;
  }
  // Example: with firstSeq_ 10 and count 3, newFirst is 13. If visible_ holds 10, 12 and 15, the
  // first two go, and view rows 0 to 1 are reported as removed. As visible_ is ascending, the
  // search can stop at the first number that stays.
  const std::uint64_t newFirst = firstSeq_ + count;
  std::size_t gone = 0;
  while (gone < visible_.size() && visible_[gone] < newFirst) {
    ++gone;
  }
  if (gone > 0) {
    beginRemoveRows({}, 0, static_cast<int>(gone) - 1);
    visible_.erase(visible_.begin(), visible_.begin() + static_cast<std::ptrdiff_t>(gone));
  }
  // rows_ and firstSeq_ must change together, because shownRow subtracts one to index the other.
  // Hidden rows leave without any signal to the view.
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(count));
  firstSeq_ = newFirst;
  if (gone > 0) {
    endRemoveRows();
  }
}

void LogModel::flush() {
  if (waiting_.empty()) {
    return;
  }
  // Of a burst longer than the cap only its last rows can stay.
  std::size_t skip = 0;
  if (waiting_.size() > cap_) {
    skip = waiting_.size() - cap_;
  }
  const std::size_t incoming = waiting_.size() - skip;
  // Makes room before inserting: with a cap of 100, 95 kept rows and 10 incoming, the oldest 5 are
  // trimmed.
  if (rows_.size() + incoming > cap_) {
    trimFront(rows_.size() + incoming - cap_);
  }
  firstSeq_ += rows_.empty() ? skip : 0;
  std::uint64_t seq = firstSeq_ + rows_.size();
  std::size_t newVisible = 0;
  // The shown rows are counted beforehand because beginInsertRows needs the final range before the
  // data changes. A batch of hidden rows alone must send no signal, as there is no range to
  // announce.
  for (std::size_t i = skip; i < waiting_.size(); ++i) {
    newVisible += isShown(waiting_[i].kind) ? 1 : 0;
  }
  const int first = static_cast<int>(visible_.size());
  if (newVisible > 0) {
    beginInsertRows({}, first, first + static_cast<int>(newVisible) - 1);
  }
  for (std::size_t i = skip; i < waiting_.size(); ++i, ++seq) {
    rows_.push_back(waiting_[i]);
    if (isShown(waiting_[i].kind)) {
      visible_.push_back(seq);
    }
  }
  waiting_.clear();
  if (newVisible > 0) {
    endInsertRows();
  }
}

void LogModel::clear() {
  beginResetModel();
  // Moves past the numbers of the discarded rows, so that they are not given out again. Rows still
  // waiting are discarded too.
  firstSeq_ += rows_.size();
  rows_.clear();
  visible_.clear();
  waiting_.clear();
  endResetModel();
}

void LogModel::setShown(LogKind kind, bool shown) {
  if (isShown(kind) == shown) {
    return;
  }
  beginResetModel();
  shown_[static_cast<int>(kind)] = shown;
  // Rebuilt from all kept rows, so frames logged while their kind was hidden appear once it is
  // shown. Waiting rows meet the filter at the next flush.
  visible_.clear();
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (isShown(rows_[i].kind)) {
      visible_.push_back(firstSeq_ + i);
    }
  }
  endResetModel();
}

const LogRow &LogModel::shownRow(int row) const {
  // Unchecked, so row must lie within 0 to rowCount() - 1. With firstSeq_ 13 and visible_ holding
  // 15 and 18, row 1 gives rows_[5].
  return rows_[static_cast<std::size_t>(visible_[static_cast<std::size_t>(row)] - firstSeq_)];
}

int LogModel::rowCount(const QModelIndex &parent) const {
  // A table has no child rows, so a valid parent has to report none.
  return parent.isValid() ? 0 : static_cast<int>(visible_.size());
}

int LogModel::columnCount(const QModelIndex &parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QString LogModel::text(const LogRow &row, int column) const {
  switch (column) {
  case TimeColumn:
    // Microseconds to milliseconds with one decimal: 12345 is shown as 12.3.
    return QString::number(static_cast<double>(row.timeUs) / 1000.0, 'f', 1);
  case DirectionColumn:
    return row.sent ? QStringLiteral("sent") : QStringLiteral("received");
  case BytesColumn: {
    const HexText hex = hexBytes(row.bytes.data(), row.length);
    return QString::fromLatin1(hex.view().data(), static_cast<qsizetype>(hex.size));
  }
  case MeaningColumn: {
    // Dropped bytes are explained by the reason for the drop instead of being described as a
    // frame.
    if (row.kind == LogKind::Dropped) {
      const std::string_view t = describeDrop(row.drop);
      return QString::fromLatin1(t.data(), static_cast<qsizetype>(t.size()));
    }
    const FrameText t = describeFrame(row.bytes.data(), row.length);
    return QString::fromLatin1(t.view().data(), static_cast<qsizetype>(t.size));
  }
  default:
    return {};
  }
}

QVariant LogModel::data(const QModelIndex &index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) {
    return {};
  }
  if (role == Qt::DisplayRole) {
    return text(shownRow(index.row()), index.column());
  }
  if (role == Qt::TextAlignmentRole && index.column() == TimeColumn) {
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  }
  return {};
}

QVariant LogModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
    return {};
  }
  switch (section) {
  case TimeColumn:
    return QStringLiteral("Time (ms)");
  case DirectionColumn:
    return QStringLiteral("Direction");
  case BytesColumn:
    return QStringLiteral("Bytes");
  case MeaningColumn:
    return QStringLiteral("Meaning");
  default:
    return {};
  }
}

void LogModel::writeText(QTextStream &out) const {
  // Covers what the view shows: rows hidden by the filter or not yet flushed are left out. Padding
  // does not cut text, so a longer cell pushes the later columns to the right.
  for (int r = 0; r < rowCount(); ++r) {
    const LogRow &row = shownRow(r);
    out << text(row, TimeColumn).rightJustified(10) << "  "
        << text(row, DirectionColumn).leftJustified(8) << "  "
        << text(row, BytesColumn).leftJustified(29) << "  " << text(row, MeaningColumn) << '\n';
  }
}

} // namespace ssi
