// The File menu through the real window: parameter files into the fields, the fields into files.
#include "support/file_size_limit.h"
#include "support/harness.h"

#include "config/parameter_file.h"
#include "platform/conversions.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <utility>

using namespace ssi;
using namespace ssi::test;

namespace {

// Drives the File menu's actions on a window that looks like one with a connected encoder. A test
// puts a path into the fake file chooser, triggers an action by its object name and then compares
// the fields, the boxes shown and the requests the chooser received. Opening goes from a file to
// the fields and never to the encoder; saving goes from the fields through the checks to a file,
// which is read back. The path must be set before the action is triggered, because the chooser
// answers with it during the action.
std::string boxes(const Harness &h) {
  QStringList lines;
  for (const auto &b : h.dialogs.shown) {
    lines << b.text + " / " + b.caption;
  }
  return lines.join('\n').toStdString();
}

// The window of a connected multiturn 24-bit encoder whose configuration has been read.
struct Window {
  // InitForm comes first to set up the view for the type, and the texts are filled in afterwards.
  // Together they form a set that Gray code allows: 16777216 / 4096 = 4096 counts per turn.
  explicit Window(std::int32_t type = DeviceMultiturn24) {
    f.ComboDevice1->setItemIndex(type);
    f.InitForm(type);
    f.EnableWrite();
    f.GrayCode->setChecked(true);
    f.Edit3->setText("16777216");
    f.Edit2->setEditText("4096");
    f.Edit7->setText("4096");
    // The port's onOpen hook is taken out while the port opens and then put back, so this open
    // does not set off whatever the hook does.
    auto onOpen = std::exchange(h.port.onOpen, nullptr);
    h.port.open();
    h.port.onOpen = onOpen;
  }

  // ASSERT_NE leaves only this function, not the calling test, and it needs a void return type. A
  // wrong name is therefore reported without the null action being used.
  void trigger(const char *action) {
    auto *a = f.findChild<QAction *>(QLatin1String(action));
    ASSERT_NE(a, nullptr) << action;
    a->trigger();
  }
  // The local QFile closes on return, so the content is on disk before the window opens the path.
  QString file(const char *name, const QByteArray &content) {
    QString path = dir.filePath(QLatin1String(name));
    QFile out(path);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(content);
    return path;
  }
  // Everything a parameter file can change, in one comparable value: output code, full scale,
  // turns and counts per turn.
  [[nodiscard]] std::vector<QString> fields() const {
    return {f.GrayCode->isChecked() ? "gray" : "binary", f.Edit3->text(), f.Edit2->currentText(),
            f.Edit7->text()};
  }

  // Declared before the harness so that the folder is removed last, after the window is gone. f
  // must follow h, because it refers to the form that h owns.
  QTemporaryDir dir;
  Harness h;
  TForm1 &f = *h.form;
};

TEST(FileMenu, ComesBeforeHelp) {
  Window w;
  const auto top = w.f.menuBar()->actions();
  ASSERT_EQ(top.size(), 2);
  EXPECT_EQ(top[0]->text(), "File");
  QStringList items;
  for (QAction *a : top[0]->menu()->actions()) {
    // Separators are actions too, but have no place in the list of names.
    if (!a->isSeparator()) {
      items << a->text();
    }
  }
  EXPECT_EQ(items.join('|'), "Open Configuration…|Save Configuration…|Quit");
}

TEST(FileMenu, OpenFillsTheFieldsOfTheConnectedType) {
  Window w;
  w.h.files.chosen = w.file(
      "a.json", toParameterJson({DeviceMultiturn24, OutputCode::Binary, 1000, 16}, true, 62.5));
  w.trigger("OpenConfiguration");
  ASSERT_EQ(w.h.files.requests.size(), 1u);
  EXPECT_FALSE(w.h.files.requests[0].save);
  EXPECT_EQ(boxes(w.h), "");
  // The last field is compared through FloatToStr because its decimal point depends on the locale;
  // 1000 / 16 gives 62.5.
  EXPECT_EQ(w.fields(), (std::vector<QString>{"binary", "1000", "16", FloatToStr(62.5)}));
  EXPECT_TRUE(w.h.writes().empty()); // nothing reaches the encoder until Write

  // A singleturn file on a singleturn encoder: full scale and output code only.
  Window s(DeviceSingleturn);
  s.h.files.chosen = s.file("s.json", toParameterJson({DeviceSingleturn, OutputCode::Gray, 2048}));
  s.trigger("OpenConfiguration");
  EXPECT_EQ(boxes(s.h), "");
  // The turns and counts per turn keep the 4096 set by the constructor, since a singleturn file
  // has neither.
  EXPECT_EQ(s.fields(), (std::vector<QString>{"gray", "2048", "4096", "4096"}));
}

// Every case leaves the fields as they were.
TEST(FileMenu, OpenChangesNothingForAnotherTypeOrARefusedFile) {
  struct Case {
    const char *what;
    std::int32_t connected;
    QByteArray content;
    // Text and caption joined by " / ", as boxes() writes them, so both are checked and an extra
    // box would fail the comparison.
    std::string box;
  };
  const std::vector<Case> cases = {
      {"another type", DeviceMultiturn24,
       toParameterJson({DeviceMultiturn26, OutputCode::Binary, 67108864, 16384}),
       "This configuration is for a Multiturn SSI 26-bit encoder. / Message"},
      {"no encoder", DeviceNone, toParameterJson({DeviceSingleturn, OutputCode::Binary, 1000}),
       "This configuration is for a Singleturn SSI encoder. / Message"},
      {"a field rule", DeviceMultiturn24,
       R"({"device": "multiturn24", "output_code": "binary", "full_scale": 1000, "turns": 3})",
       "\"turns\": Number of Turns must be a power of 2 / Invalid value"},
      {"an unknown key", DeviceMultiturn24,
       R"({"device": "multiturn24", "output_code": "binary", "full_scale": 1000, "turns": 4,
           "speed": 9600})",
       "Unknown key \"speed\" / Error"},
      {"not JSON", DeviceMultiturn24, "full_scale=1000",
       "Not valid JSON: illegal value at offset 1 / Error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Window w(c.connected);
    // Taken after the constructor has filled the fields, so even a partial fill from a refused
    // file would show up.
    const auto before = w.fields();
    w.h.files.chosen = w.file("x.json", c.content);
    w.trigger("OpenConfiguration");
    EXPECT_EQ(boxes(w.h), c.box);
    EXPECT_EQ(w.fields(), before);
  }
  // A file that cannot be read, and a cancelled choice.
  Window w;
  const auto before = w.fields();
  w.h.files.chosen = w.dir.filePath("missing.json");
  w.trigger("OpenConfiguration");
  ASSERT_EQ(w.h.dialogs.shown.size(), 1u);
  EXPECT_TRUE(w.h.dialogs.shown[0].text.startsWith("Cannot read \"" + w.h.files.chosen + "\""));
  // Without this the box about the missing file would still be listed when the cancelled choice is
  // checked.
  w.h.dialogs.clear();
  w.h.files.chosen.clear();
  w.trigger("OpenConfiguration");
  EXPECT_EQ(boxes(w.h), "");
  EXPECT_EQ(w.fields(), before);
}

TEST(FileMenu, SaveWritesWhatTheFieldsHold) {
  Window w;
  w.f.BinaryCode->setChecked(true);
  w.f.Edit3->setText("1000");
  w.f.Edit2->setEditText("16");
  w.h.files.chosen = w.dir.filePath("saved.json");
  w.trigger("SaveConfiguration");
  EXPECT_EQ(boxes(w.h), "");
  ASSERT_EQ(w.h.files.requests.size(), 1u);
  EXPECT_TRUE(w.h.files.requests[0].save);
  const ParseResult saved = readParameterFile(w.h.files.chosen);
  ASSERT_TRUE(saved.ok()) << saved.error.toStdString();
  EXPECT_EQ(*saved.configuration, (Configuration{DeviceMultiturn24, OutputCode::Binary, 1000, 16}));
  EXPECT_FALSE(saved.programmed || saved.countsPerTurn);

  // A folder that is not there.
  w.h.files.chosen = w.dir.filePath("none/saved.json");
  w.trigger("SaveConfiguration");
  ASSERT_EQ(w.h.dialogs.shown.size(), 1u);
  EXPECT_TRUE(w.h.dialogs.shown[0].text.startsWith("Cannot write \"" + w.h.files.chosen + "\""));
  EXPECT_EQ(w.h.dialogs.shown[0].caption, "Error");

  // A full disk: the file saved before stays whole, and the box says the save failed.
  w.h.dialogs.clear();
  w.h.files.chosen = w.dir.filePath("saved.json");
  QFile kept(w.h.files.chosen);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  const QByteArray before = kept.readAll();
  kept.close();
  w.f.Edit3->setText("2000");
  {
    const FileSizeLimit full(0);
    ASSERT_TRUE(full.ok());
    w.trigger("SaveConfiguration");
  }
  ASSERT_EQ(w.h.dialogs.shown.size(), 1u) << boxes(w.h);
  EXPECT_TRUE(w.h.dialogs.shown[0].text.startsWith("Cannot write \"" + w.h.files.chosen + "\""));
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), before);
}

// The fields are checked as Write Parameters checks them, before a name is asked for.
TEST(FileMenu, SaveRefusesWhatWriteWouldRefuse) {
  Window w;
  // 1000 lies between 512 and 1024, so it breaks the power of 2 rule.
  w.f.Edit3->setText("1000"); // under Gray code
  w.h.files.chosen = w.dir.filePath("refused.json");
  QTest::mouseClick(w.f.Button_Write, Qt::LeftButton); // the focus away from the fields
  // Drops any box raised by the click, so the one compared below comes from saving alone.
  w.h.dialogs.clear();
  w.trigger("SaveConfiguration");
  EXPECT_EQ(boxes(w.h),
            "Full Scale Count must be a power of 2 when using Gray Code / Invalid value");
  // The refusal puts the user back in the field that has to be corrected.
  EXPECT_EQ(QApplication::focusWidget(), w.f.Edit3);
  EXPECT_TRUE(w.h.files.requests.empty());
  EXPECT_FALSE(QFile::exists(w.h.files.chosen));

  Window empty;
  // An empty field gets a general message rather than the rule of that field, and again no file
  // name is asked for.
  empty.f.Edit2->setEditText({});
  empty.trigger("SaveConfiguration");
  EXPECT_EQ(boxes(empty.h), "Enter all  values. / Message");
  EXPECT_TRUE(empty.h.files.requests.empty());
}

TEST(FileMenu, QuitClosesTheWindow) {
  Window w;
  ASSERT_TRUE(w.f.isVisible());
  w.trigger("Quit");
  EXPECT_FALSE(w.f.isVisible());
  EXPECT_FALSE(w.h.port.isOpen()); // closed as on any close of the window
}

// A production file names its part, revision and release: the window has no field for them and
// takes the configuration as from any other file, a draft included.
TEST(FileMenu, OpenTakesAFileThatNamesItsPartAndLeavesThoseKeysAside) {
  for (const char *released : {"true", "false"}) {
    SCOPED_TRACE(released);
    Window w;
    w.h.files.chosen = w.file(
        "part.json", QByteArray(R"({"schema": 1, "device": "multiturn24", "output_code": "binary",
                                   "full_scale": 1000, "turns": 16, "part": "EN-58 M/24",
                                   "revision": 4, "released": )") +
                         released + "}");
    w.trigger("OpenConfiguration");
    EXPECT_EQ(boxes(w.h), "");
    EXPECT_EQ(w.fields(), (std::vector<QString>{"binary", "1000", "16", FloatToStr(62.5)}));
    EXPECT_TRUE(w.h.writes().empty());
  }
}

} // namespace
