/*
 * Loads a help file, from the named path or else the installed folder, into one text window that
 * is created on first use and then reused.
 */
#include "qt_help.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <optional>

namespace ssi {
namespace {

std::optional<QString> readAll(const QString &path) {
  QFile file(path);
  // A file that cannot be opened gives nullopt, unlike an empty file, which is still shown.
  if (!file.open(QIODevice::ReadOnly)) {
    return std::nullopt;
  }
  return QString::fromUtf8(file.readAll());
}

} // namespace

QtHelp::QtHelp()
    : QtHelp(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/ssi-programmer")) {}

QtHelp::QtHelp(QString installedDir) : installedDir_(std::move(installedDir)) {}

// The window has no parent to delete it; the QPointer is null if it was never made.
QtHelp::~QtHelp() { delete window_.data(); }

void QtHelp::showContents(const QString &helpFile) {
  // The file as named first (relative to the working directory), so a local manual still wins.
  if (const auto text = readAll(helpFile)) {
    show(helpFile, *text);
    return;
  }
  // Only the file name is kept: "doc/manual.md" is looked for as "manual.md" in the installed
  // folder.
  const QString installed = installedDir_ + QLatin1Char('/') + QFileInfo(helpFile).fileName();
  if (const auto text = readAll(installed)) {
    show(installed, *text);
  }
}

void QtHelp::show(const QString &helpFile, const QString &text) {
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

void QtHelp::close() {
  if (!window_.isNull()) {
    // Closing only hides the window, so show() can use it again.
    window_->close();
  }
}

} // namespace ssi
