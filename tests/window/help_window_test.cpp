// The help window of the platform layer: the program's own read-only window, nothing else.
#include "platform/qt_help.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <gtest/gtest.h>

namespace {

QTextBrowser *shownHelp() {
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (auto *b = qobject_cast<QTextBrowser *>(w); b != nullptr && b->isVisible()) {
      return b;
    }
  }
  return nullptr;
}

TEST(HelpWindow, ShowsTheFileReadOnlyAndNothingWhenItIsMissing) {
  QTemporaryDir dir;
  const QString saved = QDir::currentPath();
  QDir::setCurrent(dir.path()); // "./HELP.hlp" is looked up where the program was started
  {
    ssi::QtHelp help;
    help.showContents(QStringLiteral("./HELP.hlp"));
    EXPECT_EQ(shownHelp(), nullptr);

    QFile file(dir.filePath("HELP.hlp"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<h1>Manual</h1><p>Connect the cable.</p>");
    file.close();
    help.showContents(QStringLiteral("./HELP.hlp"));
    QTextBrowser *browser = shownHelp();
    ASSERT_NE(browser, nullptr);
    EXPECT_TRUE(browser->isReadOnly());
    EXPECT_FALSE(browser->openExternalLinks());
    EXPECT_TRUE(browser->toPlainText().contains("Connect the cable."));
  }
  EXPECT_EQ(shownHelp(), nullptr); // closed with the program
  QDir::setCurrent(saved);
}

} // namespace
