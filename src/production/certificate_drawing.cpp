/*
 * Lays out one A4 page from a JSON description and returns the PDF as bytes held in memory. A
 * single y position runs down the page from the title through the label and value rows to the
 * matrix of black squares, so the blocks have to be drawn in that order. A key that is missing or
 * of the wrong type reads as empty text, an empty list or zero, and its part of the page stays
 * blank.
 */
#include "production/certificate_drawing.h"

#include <QBuffer>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QJsonArray>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>

namespace ssi::production {
namespace {

// The window's face, from its files, so that every certificate looks the same on any machine.
QString loadFace() {
  QString family;
  // Both files are registered so that bold text has its own cut; the first one that loads names
  // the family.
  for (const char *name : {"LiberationSans-Regular.ttf", "LiberationSans-Bold.ttf"}) {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(SSI_WINDOW_FONT_DIR "/") +
                                                     QLatin1String(name));
    if (id >= 0 && family.isEmpty()) {
      family = QFontDatabase::applicationFontFamilies(id).value(0);
    }
  }
  return family;
}

} // namespace

QByteArray drawCertificatePdf(const QJsonObject &page) {
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  {
    // The painter ends before the writer at the close of this block, which completes the document;
    // only then does the buffer hold a whole PDF.
    QPdfWriter pdf(&buffer);
    pdf.setPageSize(QPageSize(QPageSize::A4));
    // Distances below are dots at this resolution: 200 is about 17 mm.
    pdf.setResolution(300);
    pdf.setTitle(page.value(QLatin1String("pdf_title")).toString());
    pdf.setCreator(page.value(QLatin1String("creator")).toString());
    pdf.setDocumentXmpMetadata(page.value(QLatin1String("xmp")).toString().toUtf8());
    QPainter painter(&pdf);
    // Once a process: the window may save many certificates.
    static const QString family = loadFace();
    QFont font = family.isEmpty() ? QFont() : QFont(family);
    const int left = 200;
    int y = 260;
    font.setPointSize(20);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(left, y, page.value(QLatin1String("title")).toString());
    y += 180;
    font.setBold(false);
    font.setPointSize(9);
    painter.setFont(font);
    const QJsonArray lines = page.value(QLatin1String("lines")).toArray();
    int labelWidth = 0;
    for (const auto &line : lines) {
      labelWidth = std::max(labelWidth, painter.fontMetrics().horizontalAdvance(
                                            line.toArray().at(0).toString() + QLatin1Char(':')));
    }
    labelWidth += 60;
    const int room = painter.device()->width() - 2 * left - labelWidth;
    const int step = painter.fontMetrics().height() * 3 / 2;
    for (const auto &line : lines) {
      const QJsonArray pair = line.toArray();
      // The previous row may have left a smaller value font set.
      painter.setFont(font);
      painter.drawText(left, y, pair.at(0).toString() + QLatin1Char(':'));
      // Every value on one line, smaller where it must be: the page reads as the facts do.
      QFont valueFont = font;
      const QString value = pair.at(1).toString();
      // Measured against the PDF device, since screen metrics would not match its dots. Sizes go
      // from 9 down to 4 points, and 4 is taken whatever the width.
      while (valueFont.pointSize() > 4 &&
             QFontMetrics(valueFont, painter.device()).horizontalAdvance(value) > room) {
        valueFont.setPointSize(valueFont.pointSize() - 1);
      }
      painter.setFont(valueFont);
      painter.drawText(left + labelWidth, y, value);
      y += step;
    }
    const QJsonObject matrix = page.value(QLatin1String("matrix")).toObject();
    const int rows = matrix.value(QLatin1String("rows")).toInt();
    const int columns = matrix.value(QLatin1String("columns")).toInt();
    const QString dark = matrix.value(QLatin1String("dark")).toString();
    const int module = 16;
    y += 100;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        // The cells are stored row by row: with 20 columns, row 2, column 3 is character 43. Cells
        // past the end of the text stay white.
        if (const qsizetype at = qsizetype{r} * columns + c;
            at < dark.size() && dark.at(at) == QLatin1Char('1')) {
          painter.fillRect(left + c * module, y + r * module, module, module, Qt::black);
        }
      }
    }
  }
  return buffer.data();
}

} // namespace ssi::production
