// The label of a verified encoder: ZPL for the line's label printers, sent over raw TCP (the
// printers' own port) or through a CUPS queue, and the same label drawn as a PNG for people.
#pragma once

#include "platform/timer.h"
#include "production/record.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ssi::production {

// What a label shows, taken from its record.
struct LabelFacts {
  QString serial;
  QString part;
  QString revision; // empty when the file names none
  QString date;     // YYYY-MM-DD, UTC
  QString recordId; // RUN/ATTEMPT: the record's key
};

[[nodiscard]] LabelFacts labelFacts(const Record &record);
// What the DataMatrix holds: the serial number, a line feed, the record's id.
[[nodiscard]] QByteArray labelSymbolData(const LabelFacts &facts);
// The label as ZPL. Every value goes into field data hex-escaped (^FH) wherever it holds
// anything but plain printable ASCII, so no value can end a field or start a command.
[[nodiscard]] QByteArray labelZpl(const LabelFacts &facts);

// A DataMatrix symbol as its modules, row by row from the top left; drawn by libzint.
struct DataMatrix {
  int rows = 0;
  int columns = 0;
  std::vector<bool> dark;
  [[nodiscard]] bool isDark(int row, int column) const {
    return dark[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) +
                static_cast<std::size_t>(column)];
  }
};
// A square DataMatrix of data; none with the reason in error.
[[nodiscard]] std::optional<DataMatrix> dataMatrix(const QByteArray &data, QString &error);

// The label drawn as a PNG: the texts in a bitmap font (printable ASCII; any other character
// shows as '?') and the DataMatrix from libzint. Empty with the reason in error.
[[nodiscard]] QByteArray labelPng(const LabelFacts &facts, QString &error);

// Where labels go, as given to --label-printer: tcp://HOST[:PORT] (9100 by default) or
// cups:QUEUE.
struct LabelPrinterTarget {
  enum class Kind : std::uint8_t { Tcp, Cups };
  Kind kind = Kind::Tcp;
  QString host;
  int port = 9100;
  QString queue;
  [[nodiscard]] QString describe() const;
};
[[nodiscard]] std::optional<LabelPrinterTarget> parseLabelPrinter(const QString &text,
                                                                  QString &error);

// Sends labels without ever waiting: done runs later on the caller's thread, error empty when
// the printer took the label.
class LabelPrinter {
public:
  virtual ~LabelPrinter() = default;
  virtual void print(const QByteArray &zpl, std::function<void(const QString &error)> done) = 0;
  [[nodiscard]] virtual QString describe() const = 0;
};

// timeoutMs bounds each label, from connecting (or starting lp) to the last byte taken.
[[nodiscard]] std::unique_ptr<LabelPrinter>
makeLabelPrinter(const LabelPrinterTarget &target, TimerFactory &timers, int timeoutMs = 10000);

} // namespace ssi::production
