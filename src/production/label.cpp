#include "production/label.h"

#include "production/label_font.h"

#include <QProcess>
#include <QTcpSocket>
#include <QUrl>

#include <zint.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace ssi::production {

LabelFacts labelFacts(const Record &record) {
  LabelFacts f;
  f.serial = record.serial;
  f.part = record.part;
  f.revision = record.revision ? QString::number(*record.revision) : QString();
  f.date = record.time.toUTC().toString(QStringLiteral("yyyy-MM-dd"));
  f.recordId = QStringLiteral("%1/%2").arg(record.run).arg(record.attempt);
  return f;
}

QByteArray labelSymbolData(const LabelFacts &facts) {
  return facts.serial.toUtf8() + '\n' + facts.recordId.toUtf8();
}

namespace {

// Field data for ^FH: plain printable ASCII as it is, every other byte of the UTF-8 (^ and ~,
// which start commands, and _, the escape itself, included) as _XX.
QByteArray fieldData(const QByteArray &utf8) {
  QByteArray out;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '^' && c != '~' && c != '_') {
      out += c;
    } else {
      out += '_';
      out += QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
    }
  }
  return out;
}

QByteArray field(int x, int y, int height, const QString &text) {
  return QByteArrayLiteral("^FO") + QByteArray::number(x) + ',' + QByteArray::number(y) + "^A0N," +
         QByteArray::number(height) + ',' + QByteArray::number(height) + "^FH^FD" +
         fieldData(text.toUtf8()) + "^FS\n";
}

QString partLine(const LabelFacts &f) {
  QString line = f.part.isEmpty() ? QString() : QStringLiteral("Part ") + f.part;
  if (!f.revision.isEmpty()) {
    line +=
        (line.isEmpty() ? QString() : QStringLiteral("  ")) + QStringLiteral("Rev ") + f.revision;
  }
  return line;
}

// The label's layout, in dots of a 203 dpi printer (8 a millimetre): 60 x 30 mm.
constexpr int kWidth = 480;
constexpr int kHeight = 240;
constexpr int kMargin = 16;
constexpr int kSymbolLeft = 320;
constexpr int kSymbolTop = 24;
constexpr int kSymbolSize = 140; // the most the symbol takes, square
constexpr int kSerialY = 24;
constexpr int kPartY = 88;
constexpr int kDateY = 128;
constexpr int kRecordY = 200;

} // namespace

QByteArray labelZpl(const LabelFacts &facts) {
  QByteArray z = QByteArrayLiteral("^XA\n^CI28\n^PW") + QByteArray::number(kWidth) + "\n^LL" +
                 QByteArray::number(kHeight) + '\n';
  z += field(kMargin, kSerialY, 40, facts.serial);
  z += field(kMargin, kPartY, 26, partLine(facts));
  z += field(kMargin, kDateY, 26, facts.date);
  z += field(kMargin, kRecordY, 14, facts.recordId);
  // ECC 200, module of 4 dots.
  z += QByteArrayLiteral("^FO") + QByteArray::number(kSymbolLeft) + ',' +
       QByteArray::number(kSymbolTop) + "^BXN,4,200^FH^FD" + fieldData(labelSymbolData(facts)) +
       "^FS\n^XZ\n";
  return z;
}

namespace {

class Canvas {
public:
  Canvas(int width, int height)
      : width_(width), height_(height),
        pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0xFF) {}

  void fill(int x, int y, int w, int h) {
    for (int row = std::max(0, y); row < std::min(height_, y + h); ++row) {
      for (int col = std::max(0, x); col < std::min(width_, x + w); ++col) {
        pixels_[static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) +
                static_cast<std::size_t>(col)] = 0;
      }
    }
  }

  // Text at (x, y), its top, each font pixel scale x scale; cut at right.
  void text(int x, int y, int scale, const QString &s, int right) {
    for (const uint code : s.toUcs4()) {
      if (x + kGlyphWidth * scale > right) {
        return;
      }
      const uint c = code >= 0x20 && code < 0x7F ? code : uint('?');
      const auto &glyph = kGlyphs[c - 0x20];
      for (int row = 0; row < kGlyphHeight; ++row) {
        for (int col = 0; col < kGlyphWidth; ++col) {
          if ((glyph[static_cast<std::size_t>(row)] & (0x80 >> col)) != 0) {
            fill(x + col * scale, y + row * scale, scale, scale);
          }
        }
      }
      x += kGlyphWidth * scale;
    }
  }

  [[nodiscard]] QByteArray png() const;

private:
  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;
};

std::uint32_t crc32(const QByteArray &bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      }
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (const char b : bytes) {
    c = table[(c ^ static_cast<std::uint8_t>(b)) & 0xFFU] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFU;
}

void appendBig(QByteArray &out, std::uint32_t v) {
  out += static_cast<char>((v >> 24) & 0xFF);
  out += static_cast<char>((v >> 16) & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void chunk(QByteArray &out, const char *type, const QByteArray &data) {
  appendBig(out, static_cast<std::uint32_t>(data.size()));
  const QByteArray typed = QByteArray(type) + data;
  out += typed;
  appendBig(out, crc32(typed));
}

// Eight-bit grey, no interlace; qCompress's output is a zlib stream behind a 4-byte length.
QByteArray Canvas::png() const {
  QByteArray raw;
  raw.reserve(static_cast<qsizetype>(width_ + 1) * height_);
  for (int row = 0; row < height_; ++row) {
    raw += '\0'; // no filter
    raw.append(reinterpret_cast<const char *>(pixels_.data()) +
                   static_cast<std::ptrdiff_t>(row) * width_,
               width_);
  }
  QByteArray header;
  appendBig(header, static_cast<std::uint32_t>(width_));
  appendBig(header, static_cast<std::uint32_t>(height_));
  header += QByteArray("\x08\x00\x00\x00\x00", 5);
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", qCompress(raw, 9).mid(4));
  chunk(out, "IEND", QByteArray());
  return out;
}

} // namespace

std::optional<DataMatrix> dataMatrix(const QByteArray &data, QString &error) {
  std::unique_ptr<zint_symbol, void (*)(zint_symbol *)> symbol(ZBarcode_Create(), ZBarcode_Delete);
  if (!symbol) {
    error = QStringLiteral("cannot draw the DataMatrix: out of memory");
    return std::nullopt;
  }
  symbol->symbology = BARCODE_DATAMATRIX;
  symbol->input_mode = DATA_MODE;
  symbol->option_3 = DM_SQUARE;
  const int encoded =
      ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char *>(data.constData()),
                      static_cast<int>(data.size()));
  if (encoded >= ZINT_ERROR) {
    error =
        QStringLiteral("cannot draw the DataMatrix: %1").arg(QString::fromLatin1(symbol->errtxt));
    return std::nullopt;
  }
  DataMatrix m;
  m.rows = symbol->rows;
  m.columns = symbol->width;
  m.dark.reserve(static_cast<std::size_t>(m.rows) * static_cast<std::size_t>(m.columns));
  for (int row = 0; row < m.rows; ++row) {
    for (int col = 0; col < m.columns; ++col) {
      m.dark.push_back(((symbol->encoded_data[row][col >> 3] >> (col & 7)) & 1) != 0);
    }
  }
  return m;
}

QByteArray labelPng(const LabelFacts &facts, QString &error) {
  const auto symbol = dataMatrix(labelSymbolData(facts), error);
  if (!symbol) {
    return {};
  }
  Canvas canvas(kWidth, kHeight);
  const int modules = std::max(symbol->columns, symbol->rows);
  const int module = std::clamp(kSymbolSize / std::max(modules, 1), 1, 4);
  for (int row = 0; row < symbol->rows; ++row) {
    for (int col = 0; col < symbol->columns; ++col) {
      if (symbol->isDark(row, col)) {
        canvas.fill(kSymbolLeft + col * module, kSymbolTop + row * module, module, module);
      }
    }
  }
  const int textRight = kSymbolLeft - kMargin / 2;
  const int serialScale =
      kMargin + static_cast<int>(facts.serial.toUcs4().size()) * kGlyphWidth * 3 <= textRight ? 3
                                                                                              : 2;
  canvas.text(kMargin, kSerialY, serialScale, facts.serial, textRight);
  canvas.text(kMargin, kPartY, 2, partLine(facts), textRight);
  canvas.text(kMargin, kDateY, 2, facts.date, textRight);
  canvas.text(kMargin, kRecordY, 1, facts.recordId, kWidth - kMargin);
  return canvas.png();
}

QString LabelPrinterTarget::describe() const {
  return kind == Kind::Cups ? QStringLiteral("cups:%1").arg(queue)
                            : QStringLiteral("tcp://%1:%2").arg(host).arg(port);
}

std::optional<LabelPrinterTarget> parseLabelPrinter(const QString &text, QString &error) {
  LabelPrinterTarget t;
  if (text.startsWith(QLatin1String("cups:"))) {
    t.kind = LabelPrinterTarget::Kind::Cups;
    t.queue = text.mid(5);
    // CUPS's own rule for queue names, and no leading '-' that lp could take for an option.
    const bool fine = !t.queue.isEmpty() && t.queue.size() <= 127 &&
                      !t.queue.startsWith(QLatin1Char('-')) &&
                      std::all_of(t.queue.begin(), t.queue.end(), [](QChar c) {
                        return c.unicode() > 0x20 && c.unicode() < 0x7F && c != QLatin1Char('/') &&
                               c != QLatin1Char('#');
                      });
    if (!fine) {
      error = QStringLiteral("the label printer %1 is no CUPS queue: a queue is named by "
                             "printable characters without spaces, '/' or '#'")
                  .arg(text);
      return std::nullopt;
    }
    return t;
  }
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("tcp") || url.host().isEmpty() ||
      !url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != QLatin1String("/")) ||
      url.hasQuery() || url.hasFragment()) {
    error = QStringLiteral("the label printer %1 is neither tcp://HOST[:PORT] nor cups:QUEUE")
                .arg(text);
    return std::nullopt;
  }
  t.host = url.host();
  t.port = url.port(9100);
  if (t.port < 1) {
    error = QStringLiteral("the label printer %1 names no port").arg(text);
    return std::nullopt;
  }
  return t;
}

namespace {

// One label on its way: whatever ends it first (done, failure, time-out) answers, once.
class Job final : public QObject {
public:
  Job(TimerFactory &timers, int timeoutMs, std::function<void(const QString &)> done)
      : deadline_(timers.createTimer()), done_(std::move(done)) {
    deadline_->setInterval(timeoutMs);
    deadline_->setHandler([this, timeoutMs] {
      finish(QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0));
      onTimeout();
    });
    deadline_->setEnabled(true);
  }
  std::function<void()> onTimeout = [] {};

  void finish(const QString &error) {
    if (!done_) {
      return;
    }
    deadline_->setEnabled(false);
    auto done = std::move(done_);
    done_ = nullptr;
    deleteLater(); // this may run inside a signal of a child, or the deadline's handler
    done(error);
  }

private:
  std::unique_ptr<Timer> deadline_;
  std::function<void(const QString &)> done_;
};

// Words from elsewhere (lp's messages) shown on one line, control characters as '?'.
QString oneLine(const QString &text) {
  QString out = text.trimmed();
  for (QChar &c : out) {
    if (c.category() == QChar::Other_Control) {
      c = QLatin1Char(c == QLatin1Char('\n') ? ' ' : '?');
    }
  }
  return out.left(200);
}

class TcpPrinter final : public LabelPrinter {
public:
  TcpPrinter(LabelPrinterTarget target, TimerFactory &timers, int timeoutMs)
      : target_(std::move(target)), timers_(timers), timeoutMs_(timeoutMs) {}

  void print(const QByteArray &zpl, std::function<void(const QString &)> done) override {
    auto *job = new Job(timers_, timeoutMs_, std::move(done));
    auto *socket = new QTcpSocket(job);
    auto left = std::make_shared<qint64>(zpl.size());
    job->onTimeout = [socket] { socket->abort(); };
    QObject::connect(socket, &QTcpSocket::connected, job, [socket, zpl] { socket->write(zpl); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, job, [socket, left](qint64 n) {
      *left -= n;
      if (*left <= 0) {
        socket->disconnectFromHost();
      }
    });
    QObject::connect(socket, &QTcpSocket::disconnected, job, [job, left] {
      job->finish(*left <= 0 ? QString() : QStringLiteral("the printer closed the connection"));
    });
    QObject::connect(socket, &QTcpSocket::errorOccurred, job,
                     [job, socket, left](QAbstractSocket::SocketError e) {
                       if (e == QAbstractSocket::RemoteHostClosedError && *left <= 0) {
                         return; // it took everything and hung up: disconnected follows
                       }
                       job->finish(socket->errorString());
                     });
    socket->connectToHost(target_.host, static_cast<quint16>(target_.port));
  }

  [[nodiscard]] QString describe() const override { return target_.describe(); }

private:
  LabelPrinterTarget target_;
  TimerFactory &timers_;
  int timeoutMs_;
};

class CupsPrinter final : public LabelPrinter {
public:
  CupsPrinter(LabelPrinterTarget target, TimerFactory &timers, int timeoutMs)
      : target_(std::move(target)), timers_(timers), timeoutMs_(timeoutMs) {}

  void print(const QByteArray &zpl, std::function<void(const QString &)> done) override {
    auto *job = new Job(timers_, timeoutMs_, std::move(done));
    auto *lp = new QProcess(job);
    job->onTimeout = [lp] { lp->kill(); };
    QObject::connect(lp, &QProcess::started, job, [lp, zpl] {
      lp->write(zpl);
      lp->closeWriteChannel();
    });
    QObject::connect(
        lp, &QProcess::finished, job, [job, lp](int code, QProcess::ExitStatus status) {
          if (status == QProcess::NormalExit && code == 0) {
            job->finish(QString());
            return;
          }
          const QString said = oneLine(QString::fromLocal8Bit(lp->readAllStandardError()));
          job->finish(said.isEmpty() ? QStringLiteral("lp ended with exit status %1").arg(code)
                                     : QStringLiteral("lp: %1").arg(said));
        });
    QObject::connect(lp, &QProcess::errorOccurred, job, [job](QProcess::ProcessError e) {
      if (e == QProcess::FailedToStart) {
        job->finish(QStringLiteral("lp cannot be started (Debian's cups-client has it)"));
      }
    });
    // Arguments as a list: the queue is one argument whatever it holds, and no shell sees it.
    lp->start(QStringLiteral("lp"),
              {QStringLiteral("-d"), target_.queue, QStringLiteral("-o"), QStringLiteral("raw")});
  }

  [[nodiscard]] QString describe() const override { return target_.describe(); }

private:
  LabelPrinterTarget target_;
  TimerFactory &timers_;
  int timeoutMs_;
};

} // namespace

std::unique_ptr<LabelPrinter> makeLabelPrinter(const LabelPrinterTarget &target,
                                               TimerFactory &timers, int timeoutMs) {
  if (target.kind == LabelPrinterTarget::Kind::Cups) {
    return std::make_unique<CupsPrinter>(target, timers, timeoutMs);
  }
  return std::make_unique<TcpPrinter>(target, timers, timeoutMs);
}

} // namespace ssi::production
