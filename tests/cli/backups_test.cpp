// The backups that write and restore keep: one whole file each under a number of its own, however
// many runs keep one at once, and the order restore takes them in.
#include "cli/backups.h"

#include "config/parameter_file.h"
#include "support/file_size_limit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace ssi::test {
namespace {

// Keeps backups in a scratch state folder and checks what ends up on disk. The fixture points
// XDG_STATE_HOME at a temporary directory, so cli::backupFolder() lies inside it and a test starts
// with no backups. A test makes a Reading with its own full scale, hands it to cli::keepBackup(),
// with or without a place from cli::prepareBackupPlace(), and compares the file's bytes with the
// JSON of the same Reading. File names carry the number, time, kind and device, and
// cli::newestWriteBackup() is checked against them.
class Backups : public ::testing::Test {
protected:
  Backups() { qputenv("XDG_STATE_HOME", dir_.path().toUtf8()); }
  // Runs before dir_ deletes its folder, since members go after the destructor's body: the
  // variable does not outlive what it names.
  ~Backups() override { qunsetenv("XDG_STATE_HOME"); }

  // Binary, because gray accepts only powers of 2 and the tests use values such as 1001 to tell
  // backups apart.
  static client::Reading reading(std::int64_t fullScale) {
    client::Reading r;
    r.configuration = {DeviceSingleturn, OutputCode::Binary, fullScale};
    r.outputCodeOnWire = toWire(OutputCode::Binary);
    r.programmed = 1;
    return r;
  }
  // Built by toParameterJson() as well, so a match shows that the right reading was kept whole,
  // not that the format is right.
  static QByteArray json(const client::Reading &r) {
    return toParameterJson(r.configuration, true, r.configuration.countsPerTurn());
  }
  // A file that cannot be opened gives no bytes, which differs from any expected JSON and so fails
  // the comparison.
  static QByteArray contents(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Hidden brings in .lock and the .keeping- files, System brings in dangling links; without them
  // leftovers would go unseen. Names come sorted, so whole lists can be compared.
  static QStringList everything(const QString &folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }

  QTemporaryDir dir_;
};

TEST_F(Backups, RunsAtTheSameTimeEachKeepTheirOwnFileUnderTheirOwnNumber) {
  constexpr int kRuns = 4;
  constexpr int kEach = 25;
  // Sized before the threads start, and a thread touches only the elements of its own run, so no
  // lock is needed.
  std::vector<std::vector<std::pair<QString, std::int64_t>>> kept(kRuns);
  std::vector<QStringList> errors(kRuns);
  std::vector<std::thread> runs;
  runs.reserve(kRuns);
  for (int run = 0; run < kRuns; ++run) {
    runs.emplace_back([run, &kept, &errors] {
      for (int i = 0; i < kEach; ++i) {
        // No two backups share a value: run 0 uses 1000 to 1024, run 3 uses 4000 to 4024. A file
        // overwritten by another run shows in its contents.
        const std::int64_t fullScale = 1000 * (run + 1) + i;
        // Half the runs make their place ready first, as a write does while it reads: the
        // number found then may be taken by the time the backup is kept.
        const auto place = run % 2 == 1 ? cli::prepareBackupPlace() : nullptr;
        const cli::Backup b =
            cli::keepBackup(reading(fullScale), cli::BackupKind::Write, place.get());
        // Errors are collected here and checked after the join, where the message can name the
        // run.
        if (b.path.isEmpty()) {
          errors[run] << b.error;
        } else {
          kept[run].emplace_back(b.path, fullScale);
        }
      }
    });
  }
  for (std::thread &t : runs) {
    t.join();
  }
  QSet<QString> paths;
  QSet<int> numbers;
  for (int run = 0; run < kRuns; ++run) {
    EXPECT_EQ(errors[run], QStringList()) << "run " << run;
    for (const auto &[path, fullScale] : kept[run]) {
      paths.insert(path);
      // The text before the first hyphen: "000042-..." gives 42.
      numbers.insert(QFileInfo(path).fileName().section('-', 0, 0).toInt());
      EXPECT_EQ(contents(path), json(reading(fullScale))) << path.toStdString();
    }
  }
  EXPECT_EQ(paths.size(), kRuns * kEach);
  QSet<int> expected;
  for (int n = 1; n <= kRuns * kEach; ++n) {
    expected.insert(n);
  }
  // Equal to the set 1 to 100: a number used twice or left out makes the sets differ.
  EXPECT_EQ(numbers, expected) << "each backup a number of its own, none skipped";
  // Counts the files on disk too, so one that no run reported would show. The filter leaves out
  // .lock.
  EXPECT_EQ(everything(cli::backupFolder()).filter(".json").size(), kRuns * kEach);
}

// The clock may step back between two writes; the number says which came last.
TEST_F(Backups, APlaceMadeReadyBeforeAnotherRunKeepsOneTakesTheNumberAfterIt) {
  const QString folder = cli::backupFolder();
  ASSERT_TRUE(QDir().mkpath(folder));
  // What a killed run left half written.
  ASSERT_TRUE(QFile(folder + "/.keeping-1").open(QIODevice::WriteOnly));
  // Made ready while the folder holds no backup, so the first free number is still 1. The other
  // run takes it before this place is used, and mine has to move on to 2.
  const auto place = cli::prepareBackupPlace();
  const cli::Backup other = cli::keepBackup(reading(1000), cli::BackupKind::Write);
  const cli::Backup mine = cli::keepBackup(reading(2000), cli::BackupKind::Write, place.get());
  ASSERT_TRUE(other.error.isEmpty() && mine.error.isEmpty())
      << other.error.toStdString() << mine.error.toStdString();
  EXPECT_TRUE(QFileInfo(other.path).fileName().startsWith("000001-"));
  EXPECT_TRUE(QFileInfo(mine.path).fileName().startsWith("000002-"));
  EXPECT_EQ(contents(mine.path), json(reading(2000)));
  // The exact list: .lock stays, .keeping-1 is gone, and nothing else was added.
  EXPECT_EQ(everything(folder), (QStringList{".lock", QFileInfo(other.path).fileName(),
                                             QFileInfo(mine.path).fileName()}))
      << "what the killed run left is gone";
}

TEST_F(Backups, ABareRestoreTakesTheNewestKeptByAWriteByItsNumber) {
  const struct {
    const char *name;
    QStringList files;
    // Empty where no backup is to be found.
    QString chosen;
  } cases[] = {
      {"a clock stepped back",
       {"000001-20300101T000000.000Z-write-singleturn.json",
        "000002-20200101T000000.000Z-write-singleturn.json"},
       "000002-20200101T000000.000Z-write-singleturn.json"},
      {"the numbers, not their spelling",
       {"999999-20300101T000000.000Z-write-singleturn.json",
        "1000000-20200101T000000.000Z-write-singleturn.json"},
       "1000000-20200101T000000.000Z-write-singleturn.json"},
      {"restore's own backups skipped",
       {"000009-20270101T000000.000Z-write-multiturn24.json",
        "000010-20270101T000001.000Z-restore-multiturn24.json"},
       "000009-20270101T000000.000Z-write-multiturn24.json"},
      {"named by time alone: before any number",
       {"20300101T000000.000Z-singleturn.json",
        "000001-20200101T000000.000Z-write-singleturn.json"},
       "000001-20200101T000000.000Z-write-singleturn.json"},
      {"named by time alone: the latest",
       {"20250101T000000.000Z-singleturn.json", "20250101T000000.000Z.2-singleturn.json"},
       "20250101T000000.000Z.2-singleturn.json"},
      {"nothing kept by a write",
       {"notes.json", "000003-20270101T000000.000Z-restore-singleturn.json"},
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const QString folder = cli::backupFolder();
    // Clears the files of the case before; a folder that does not exist yet counts as removed.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString &name : c.files) {
      QFile f(folder + '/' + name);
      // The files stay empty, so the choice can rest on the names alone.
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(cli::newestWriteBackup(), c.chosen.isEmpty() ? QString() : folder + '/' + c.chosen);
  }

  // The next backup is numbered after the highest, whatever the clock says.
  const cli::Backup next = cli::keepBackup(reading(1024), cli::BackupKind::Restore);
  // The last case left a restore backup numbered 3. It is skipped as a source for restore but
  // still counts for numbering, so 4 comes next.
  ASSERT_FALSE(next.path.isEmpty()) << next.error.toStdString();
  EXPECT_TRUE(QFileInfo(next.path).fileName().startsWith("000004-")) << next.path.toStdString();
  EXPECT_TRUE(next.path.endsWith("-restore-singleturn.json")) << next.path.toStdString();
}

TEST_F(Backups, LinksInTheFolderAreNeverFollowed) {
  const QString folder = cli::backupFolder();
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString outside = dir_.filePath("outside");
  const QString taken = folder + "/000001-20270101T000000.000Z-write-singleturn.json";
  // keepBackup() runs in this process, so its own id goes into the name.
  const QString temporary = folder + "/.keeping-" + QString::number(::getpid());
  for (const auto &[link, target] : {std::pair{taken, outside + "/taken.json"},
                                     std::pair{temporary, outside + "/temporary.json"}}) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()),
              0);
  }
  // The targets' folder has to exist: without it, writing through a link would fail and the check
  // for an empty folder would prove nothing.
  ASSERT_TRUE(QDir().mkpath(outside));

  const cli::Backup b = cli::keepBackup(reading(1024), cli::BackupKind::Write);
  ASSERT_FALSE(b.path.isEmpty()) << b.error.toStdString();
  // Number 1 counts as taken although its link points at nothing.
  EXPECT_TRUE(QFileInfo(b.path).fileName().startsWith("000002-")) << b.path.toStdString();
  EXPECT_FALSE(QFileInfo(b.path).isSymLink());
  EXPECT_EQ(contents(b.path), json(reading(1024)));
  EXPECT_EQ(everything(outside), QStringList()) << "nothing written where a link pointed";
  EXPECT_TRUE(QFileInfo(taken).isSymLink()) << "a name taken stays as it was";
  EXPECT_EQ(cli::newestWriteBackup(), b.path) << "a link is no backup";
}

TEST_F(Backups, ABackupIsKeptWholeOrNotAtAll) {
  const QString folder = cli::backupFolder();
  {
    // With a limit of 0 bytes a file can be created but not filled, so keeping fails after the
    // folder and .lock are made.
    const FileSizeLimit full(0);
    ASSERT_TRUE(full.ok());
    const cli::Backup b = cli::keepBackup(reading(1024), cli::BackupKind::Write);
    EXPECT_EQ(b.path, QString());
    EXPECT_TRUE(b.error.startsWith("cannot keep a backup in " + folder + ": "))
        << b.error.toStdString();
  }
  EXPECT_EQ(everything(folder), QStringList{".lock"}) << "nothing half written is left";
  EXPECT_EQ(cli::newestWriteBackup(), QString());

  // A state folder that is a file: no folder for backups can be made.
  ASSERT_TRUE(QDir(dir_.path()).removeRecursively());
  ASSERT_TRUE(QDir().mkpath(dir_.path()));
  // A plain file where a parent of the backup folder has to be, so the failure comes earlier and
  // has a message of its own.
  QFile blocker(dir_.filePath("ssi-programmer"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  const cli::Backup none = cli::keepBackup(reading(1024), cli::BackupKind::Write);
  EXPECT_EQ(none.path, QString());
  EXPECT_EQ(none.error, "cannot make the backup folder " + folder);
}

} // namespace
} // namespace ssi::test
