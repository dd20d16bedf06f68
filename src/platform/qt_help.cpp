/*
 * Reads a help file whole and shows it as Markdown or HTML in one window that later calls reuse.
 */
#include "qt_help.h"

#include <QFile>

namespace ssi {

// The QPointer turns null if the window was destroyed earlier, and deleting null does nothing.
QtHelp::~QtHelp() { delete window_.data(); }

void QtHelp::showContents(const QString &helpFile) {
  QFile file(helpFile);
  if (!file.open(QIODevice::ReadOnly)) {
    return;
  }
  const QString text = QString::fromUtf8(file.readAll());
  if (window_.isNull()) {
    window_ = new QTextBrowser; // owned here; deleted with this object
    window_->setReadOnly(true);
    window_->setWindowTitle(QStringLiteral("Help"));
    window_->resize(640, 520);
  }
  if (helpFile.endsWith(QLatin1String(".md"), Qt::CaseInsensitive)) {
    window_->setMarkdown(text);
  } else {
    window_->setHtml(text);
  }
  window_->show();
  window_->raise();
}

} // namespace ssi
