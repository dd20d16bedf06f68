/*
 * Turns a record into its label, as ZPL text for a printer and as a PNG for the screen.
 * labelFacts() picks the texts out of the record; labelZpl() writes them as escaped fields, while
 * labelPng() has dataMatrix() encode the symbol, paints symbol and texts on a Canvas and packs its
 * pixels into a PNG by hand. Both outputs share the position constants, partLine() and
 * labelSymbolData(), so a change of layout or content there reaches both. Nothing is kept between
 * calls but a constant CRC table.
 */
#include "production/label.h"

#include "production/label_font.h"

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
  // The day is the UTC one, which can differ from the wall clock's: a record of 5 March 00:30 at
  // UTC+2 is dated 4 March.
  f.date = record.time.toUTC().toString(QStringLiteral("yyyy-MM-dd"));
  f.recordId = QStringLiteral("%1/%2").arg(record.run).arg(record.attempt);
  return f;
}

QByteArray labelSymbolData(const LabelFacts &facts) {
  // The line feed separates the two parts for whoever scans the symbol. In ZPL fieldData() turns
  // it into _0A.
  return facts.serial.toUtf8() + '\n' + facts.recordId.toUtf8();
}

namespace {

// Field data for ^FH: plain printable ASCII as it is, every other byte of the UTF-8 (^ and ~,
// which start commands, and _, the escape itself, included) as _XX.
QByteArray fieldData(const QByteArray &utf8) {
  QByteArray out;
  for (const char c : utf8) {
    // Unsigned, so that bytes of 0x80 and up compare and print as 128 to 255 where char is signed.
    // "A^é" becomes A_5E_C3_A9.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && c != '^' && c != '~' && c != '_') {
      out += c;
    } else {
      out += '_';
      // ^FH expects two digits after each underscore, hence the padding: a line feed gives "A",
      // then "0A".
      out += QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
    }
  }
  return out;
}

// One line of text with its top left at (x, y), in font 0 with equal height and width. ^FH has to
// stand before ^FD, or the _XX escapes would be printed as they are.
QByteArray field(int x, int y, int height, const QString &text) {
  return QByteArrayLiteral("^FO") + QByteArray::number(x) + ',' + QByteArray::number(y) + "^A0N," +
         QByteArray::number(height) + ',' + QByteArray::number(height) + "^FH^FD" +
         fieldData(text.toUtf8()) + "^FS\n";
}

// Part "A1" with revision "3" gives "Part A1  Rev 3"; a missing half is left out along with its
// gap, and with neither the line is empty.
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
// From 320 the symbol's square ends at 460 across and at 164 down, so the record's line at 200 can
// run beneath it over the full width.
constexpr int kSymbolSize = 140; // the most the symbol takes, square
constexpr int kSerialY = 24;
constexpr int kPartY = 88;
constexpr int kDateY = 128;
constexpr int kRecordY = 200;

} // namespace

QByteArray labelZpl(const LabelFacts &facts) {
  // ^CI28 makes the printer read field data as UTF-8, which is what the escaped bytes hold. ^PW
  // and ^LL give the label's width and length in dots.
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

// A grey picture, one byte a pixel, row after row: it starts white (0xFF) and fill() paints black
// (0).
class Canvas {
public:
  Canvas(int width, int height)
      : width_(width), height_(height),
        pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0xFF) {}

  void fill(int x, int y, int w, int h) {
    // Clipped to the canvas on all sides, so text and modules reaching past an edge lose pixels
    // instead of writing outside pixels_.
    for (int row = std::max(0, y); row < std::min(height_, y + h); ++row) {
      for (int col = std::max(0, x); col < std::min(width_, x + w); ++col) {
        pixels_[static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) +
                static_cast<std::size_t>(col)] = 0;
      }
    }
  }

  // Text at (x, y), its top, each font pixel scale x scale; cut at right.
  void text(int x, int y, int scale, const QString &s, int right) {
    // Goes by code points, so a character outside the basic plane shows as one '?' and not two.
    for (const uint code : s.toUcs4()) {
      // Only whole glyphs are drawn: the first that would cross right ends the text, without a
      // mark.
      if (x + kGlyphWidth * scale > right) {
        return;
      }
      const uint c = code >= 0x20 && code < 0x7F ? code : uint('?');
      const auto &glyph = kGlyphs[c - 0x20];
      for (int row = 0; row < kGlyphHeight; ++row) {
        for (int col = 0; col < kGlyphWidth; ++col) {
          // Each glyph row is a byte whose highest bit is the leftmost column.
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

// The CRC-32 that PNG asks for, a byte at a time through a table built on the first call.
// "123456789" gives 0xCBF43926, a quick check after a change.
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

// The length counts the data alone, while the CRC covers the type and the data. IEND, with no
// data, comes out as length 0, its four letters and AE426082.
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
  // Depth 8, colour type 0 (grey), then compression, filter and interlace all 0. The explicit size
  // is needed, since the zero bytes would end a C string early.
  header += QByteArray("\x08\x00\x00\x00\x00", 5);
  QByteArray out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", qCompress(raw, 9).mid(4));
  chunk(out, "IEND", QByteArray());
  return out;
}

} // namespace

// The symbol is freed on each way out by the unique_ptr. error is written only on failure.
std::optional<DataMatrix> dataMatrix(const QByteArray &data, QString &error) {
  std::unique_ptr<zint_symbol, void (*)(zint_symbol *)> symbol(ZBarcode_Create(), ZBarcode_Delete);
  if (!symbol) {
    error = QStringLiteral("cannot draw the DataMatrix: out of memory");
    return std::nullopt;
  }
  symbol->symbology = BARCODE_DATAMATRIX;
  // Takes the bytes as they are, with no conversion of the character set.
  symbol->input_mode = DATA_MODE;
  symbol->option_3 = DM_SQUARE;
  const int encoded =
      ZBarcode_Encode(symbol.get(), reinterpret_cast<const unsigned char *>(data.constData()),
                      static_cast<int>(data.size()));
  // Codes below ZINT_ERROR are warnings: the symbol is there and is used.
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
      // zint packs eight modules to a byte, lowest bit first: column 10 is bit 2 of byte 1.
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
  // Whole dots per module, 4 at most as in the ZPL: 26 modules get 4 (140 / 26 is 5, capped) and
  // take 104 dots, 48 modules get 2 and take 96. The lower bound keeps a module from vanishing.
  const int module = std::clamp(kSymbolSize / std::max(modules, 1), 1, 4);
  for (int row = 0; row < symbol->rows; ++row) {
    for (int col = 0; col < symbol->columns; ++col) {
      if (symbol->isDark(row, col)) {
        canvas.fill(kSymbolLeft + col * module, kSymbolTop + row * module, module, module);
      }
    }
  }
  // Texts beside the symbol stop at 312, eight dots short of it.
  const int textRight = kSymbolLeft - kMargin / 2;
  // The serial is drawn at scale 3 when it fits whole between 16 and 312, else at 2, where text()
  // may still cut it. It is counted in code points because text() steps by them.
  const int serialScale =
      kMargin + static_cast<int>(facts.serial.toUcs4().size()) * kGlyphWidth * 3 <= textRight ? 3
                                                                                              : 2;
  canvas.text(kMargin, kSerialY, serialScale, facts.serial, textRight);
  canvas.text(kMargin, kPartY, 2, partLine(facts), textRight);
  canvas.text(kMargin, kDateY, 2, facts.date, textRight);
  canvas.text(kMargin, kRecordY, 1, facts.recordId, kWidth - kMargin);
  return canvas.png();
}

} // namespace ssi::production
