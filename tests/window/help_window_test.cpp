// The help window of the platform layer: the program's own read-only window, nothing else; where
// the manual is found; and that it does not keep the program running once the main window closed.
#include "platform/widgets/qt_help.h"
#include "support/encoder_far_end.h"
#include "support/harness.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

using namespace ssi;
using namespace ssi::test;

namespace {

QTextBrowser *shownHelp() {
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (auto *b = qobject_cast<QTextBrowser *>(w); b != nullptr && b->isVisible()) {
      return b;
    }
  }
  return nullptr;
}

void writeFile(const QString &path, const QByteArray &text) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(text);
}

// Runs the test in an empty working directory, as a program started from anywhere.
class InEmptyDirectory {
public:
  InEmptyDirectory() : saved_(QDir::currentPath()) { QDir::setCurrent(dir.path()); }
  ~InEmptyDirectory() { QDir::setCurrent(saved_); }
  InEmptyDirectory(const InEmptyDirectory &) = delete;
  InEmptyDirectory &operator=(const InEmptyDirectory &) = delete;
  QTemporaryDir dir;

private:
  QString saved_;
};

// The manual as the package installs it: share/ssi-programmer beside the program's bin folder
// (here the test program's own folder). Removed again afterwards.
class InstalledManual {
public:
  explicit InstalledManual(const QByteArray &text)
      : dir_(QCoreApplication::applicationDirPath() + "/../share/ssi-programmer") {
    EXPECT_TRUE(QDir().mkpath(dir_));
    writeFile(dir_ + "/HELP.hlp", text);
  }
  ~InstalledManual() {
    QDir(QCoreApplication::applicationDirPath() + "/../share").removeRecursively();
  }
  InstalledManual(const InstalledManual &) = delete;
  InstalledManual &operator=(const InstalledManual &) = delete;

private:
  QString dir_;
};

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

struct WhereCase {
  const char *what;
  const char *local;     // "./HELP.hlp" in the working directory, or none
  const char *installed; // the installed manual, or none
  const char *shown;     // what the window shows, or none at all
};

TEST(HelpWindow, TheWorkingDirectoryFirstThenTheInstalledManual) {
  const std::vector<WhereCase> cases = {
      {"both", "local manual", "installed manual", "local manual"},
      {"installed only", nullptr, "installed manual", "installed manual"},
      {"neither", nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    InEmptyDirectory cwd;
    if (c.local != nullptr) {
      writeFile(cwd.dir.filePath("HELP.hlp"), c.local);
    }
    std::optional<InstalledManual> installed;
    if (c.installed != nullptr) {
      installed.emplace(c.installed);
    }
    QtHelp help;
    Harness h({.help = &help});
    h.form->Help1->trigger(); // the menu, as the user picks it
    QTextBrowser *browser = shownHelp();
    if (c.shown == nullptr) {
      EXPECT_EQ(browser, nullptr);
    } else {
      ASSERT_NE(browser, nullptr);
      EXPECT_EQ(browser->toPlainText(), c.shown);
    }
    EXPECT_TRUE(h.dialogs.shown.empty());
  }
}

// With the help window open and a cyclic reading running, closing the main window ends the
// program: the event loop returns, the help window is gone and nothing runs on.
TEST(HelpWindow, ClosingTheMainWindowEndsTheProgramWithTheHelpWindowOpen) {
  InEmptyDirectory cwd;
  writeFile(cwd.dir.filePath("HELP.hlp"), "<p>Manual</p>");
  QtHelp help;
  Harness h({.help = &help});
  EncoderFarEnd encoder(h, sim::defaultConfig(DeviceMultiturn24));
  TForm1 &f = *h.form;
  f.Button_Open->click();
  h.advance(1000);
  f.Button4->click();
  h.advance(100);
  ASSERT_EQ(f.Button4->text(), "Stop");
  f.Help1->trigger();
  ASSERT_NE(shownHelp(), nullptr);

  QTimer::singleShot(0, &f, [&f] { f.close(); });
  QTimer stillRunning; // fires only if closing did not end the program
  stillRunning.setSingleShot(true);
  QObject::connect(&stillRunning, &QTimer::timeout, [] { QApplication::exit(1); });
  stillRunning.start(3000);
  EXPECT_EQ(QApplication::exec(), 0);
  stillRunning.stop();

  EXPECT_EQ(shownHelp(), nullptr);
  h.clearWrites();
  h.advance(10000);
  EXPECT_TRUE(h.writes().empty());
  EXPECT_TRUE(h.dialogs.shown.empty()) << h.dialogs.texts().join('|').toStdString();
}

} // namespace
