// The communication log's rows: the last 100,000 frames, sent and received, kept as raw bytes and
// put into words only when a row is shown. New rows wait in a buffer and enter the model in one
// insertion per flush, so the view updates at the pace of its flush timer, not per frame.
#pragma once

#include "protocol/frame.h"
#include "protocol/frame_decoder.h"

#include <QAbstractTableModel>

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

class QTextStream;

namespace ssi {

// What the filter tells apart: position frames of a cyclic reading apart from single ones.
enum class LogKind : std::uint8_t { Position, CyclicPosition, Get, Set, Align, Dropped, Other };
inline constexpr int kLogKindCount = 7;

struct LogRow {
  std::int64_t timeUs = 0; // since the link was opened
  std::array<std::uint8_t, kMaxFrame> bytes{};
  std::uint8_t length = 0;
  bool sent = false;
  LogKind kind = LogKind::Other;
  DropReason drop = DropReason::Junk; // for LogKind::Dropped

  static LogRow frame(std::int64_t timeUs, bool sent, const std::uint8_t *frame, std::size_t length,
                      bool cyclic);
  static LogRow dropped(std::int64_t timeUs, DropReason reason, const std::uint8_t *bytes,
                        std::size_t length);
};

class LogModel final : public QAbstractTableModel {
  Q_OBJECT
public:
  enum Column { TimeColumn, DirectionColumn, BytesColumn, MeaningColumn, ColumnCount };
  static constexpr std::size_t kDefaultCap = 100000;

  explicit LogModel(std::size_t cap = kDefaultCap, QObject *parent = nullptr);

  // Takes a row into the waiting buffer; the view hears of it at the next flush.
  void append(const LogRow &row);
  // Moves the waiting rows into the model: one removal at the front (rows beyond the cap) and
  // one insertion at the end.
  void flush();
  void clear();

  void setShown(LogKind kind, bool shown);
  [[nodiscard]] bool isShown(LogKind kind) const { return shown_[static_cast<int>(kind)]; }

  [[nodiscard]] std::size_t keptRows() const { return rows_.size(); }
  [[nodiscard]] std::size_t waitingRows() const { return waiting_.size(); }
  [[nodiscard]] const LogRow &shownRow(int row) const;
  // One line of plain text per shown row, columns as in the view.
  void writeText(QTextStream &out) const;

  [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
  [[nodiscard]] int columnCount(const QModelIndex &parent = {}) const override;
  [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
  [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                    int role) const override;

private:
  [[nodiscard]] QString text(const LogRow &row, int column) const;
  void trimFront(std::size_t count);

  std::size_t cap_;
  std::deque<LogRow> rows_;           // kept rows, oldest first
  std::uint64_t firstSeq_ = 0;        // sequence number of rows_.front()
  std::deque<std::uint64_t> visible_; // sequence numbers of the rows the filter lets through
  std::vector<LogRow> waiting_;
  std::array<bool, kLogKindCount> shown_{};
};

} // namespace ssi
