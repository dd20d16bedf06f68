// Parameter files: which files are taken and which are refused with what message, and what is
// written.
#include "config/parameter_file.h"

#include "protocol/frame.h"
#include "support/file_size_limit.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

using namespace ssi;

namespace {

// Single quotes stand for double quotes, to keep the table readable.
QByteArray json(const char *text) { return QByteArray(text).replace('\'', '"'); }

// Every row runs through parseParameterJson, and the two optional columns default to empty. A row
// that leaves them out therefore also checks that the parser reports nothing for keys the file
// does not hold. The 62.5 in the multiturn26 row is 1000 counts over 16 turns.
TEST(ParameterFile, GoodFiles) {
  struct Case {
    const char *file;
    Configuration expected;
    std::optional<bool> programmed = {};
    std::optional<double> countsPerTurn = {};
  };
  const std::vector<Case> cases = {
      {"{'device': 'multiturn24', 'output_code': 'gray', 'full_scale': 16777216, 'turns': 4096}",
       {DeviceMultiturn24, OutputCode::Gray, 16777216, 4096}},
      {"{'device': 'singleturn', 'output_code': 'binary', 'full_scale': 1000}",
       {DeviceSingleturn, OutputCode::Binary, 1000, {}}},
      {"{'full_scale': 4096.0, 'output_code': 'gray', 'device': 'singleturn'}",
       {DeviceSingleturn, OutputCode::Gray, 4096, {}}},
      // What a read of the encoder prints is accepted as it stands.
      {"{'device': 'multiturn26', 'output_code': 'binary', 'full_scale': 1000, 'turns': 16, "
       "'programmed': false, 'counts_per_turn': 62.5}",
       {DeviceMultiturn26, OutputCode::Binary, 1000, 16},
       false,
       62.5},
      {"{'device': 'singleturn', 'output_code': 'gray', 'full_scale': 2, 'programmed': true}",
       {DeviceSingleturn, OutputCode::Gray, 2, {}},
       true},
      {"{'schema': 1, 'device': 'singleturn', 'output_code': 'gray', 'full_scale': 2}",
       {DeviceSingleturn, OutputCode::Gray, 2, {}}},
  };
  for (const auto &c : cases) {
    const ParseResult r = parseParameterJson(json(c.file));
    // Must stop the test on failure, because the next line dereferences the optional
    // configuration.
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error.toStdString();
    EXPECT_EQ(*r.configuration, c.expected) << c.file;
    EXPECT_TRUE(r.error.isEmpty());
    // Compares two optionals, so an absent key has to stay empty rather than turn into false. The
    // first row, with no 'programmed', would fail if the parser filled in a default.
    EXPECT_EQ(r.programmed, c.programmed) << c.file;
    EXPECT_EQ(r.countsPerTurn, c.countsPerTurn) << c.file;
  }
}

// Messages are compared whole, down to the trailing space in the "Number of Turns " row, so any
// change of wording in the parser or in the field rules shows up here.
TEST(ParameterFile, RefusedFiles) {
  struct Case {
    const char *file;
    const char *message;
    // Null marks a refusal by the parser itself, for instance for a missing key or a wrong type.
    // Such a result must carry no RuleRefusal.
    const char *ruleCaption = nullptr; // for a refusal by a field rule
  };
  const std::vector<Case> cases = {
      {"[1, 2]", "A parameter file holds one JSON object"},
      {"'singleturn'", "Not valid JSON: illegal value at offset 1"},
      {"{'device': 'singleturn', 'output_code': 'gray', 'full_scale': 4096, 'colour': 'red'}",
       "Unknown key \"colour\""},
      {"{'output_code': 'gray', 'full_scale': 4096}", "Missing key \"device\""},
      {"{'device': 'singleturn', 'full_scale': 4096}", "Missing key \"output_code\""},
      {"{'device': 'singleturn', 'output_code': 'gray'}", "Missing key \"full_scale\""},
      {"{'device': 'multiturn24', 'output_code': 'gray', 'full_scale': 4096}",
       "Missing key \"turns\""},
      {"{'device': 'multiturn', 'output_code': 'gray', 'full_scale': 4096}",
       "\"device\" must be \"singleturn\", \"multiturn24\" or \"multiturn26\""},
      {"{'device': 2, 'output_code': 'gray', 'full_scale': 4096, 'turns': 1}",
       "\"device\" must be \"singleturn\", \"multiturn24\" or \"multiturn26\""},
      {"{'device': 'singleturn', 'output_code': 'Gray', 'full_scale': 4096}",
       "\"output_code\" must be \"gray\" or \"binary\""},
      {"{'device': 'singleturn', 'output_code': 1, 'full_scale': 4096}",
       "\"output_code\" must be \"gray\" or \"binary\""},
      {"{'device': 'singleturn', 'output_code': 'gray', 'full_scale': '4096'}",
       "\"full_scale\" must be an integer"},
      {"{'device': 'singleturn', 'output_code': 'gray', 'full_scale': 4096.5}",
       "\"full_scale\" must be an integer"},
      {"{'device': 'singleturn', 'output_code': 'gray', 'full_scale': 1e300}",
       "\"full_scale\" must be an integer"},
      {"{'device': 'singleturn', 'output_code': 'gray', 'full_scale': null}",
       "\"full_scale\" must be an integer"},
      {"{'device': 'multiturn26', 'output_code': 'gray', 'full_scale': 4096, 'turns': [4]}",
       "\"turns\" must be an integer"},
      {"{'device': 'singleturn', 'output_code': 'gray', 'full_scale': 4096, 'turns': 1}",
       "\"turns\" is not allowed for a singleturn device"},
      {"{'device': 'singleturn', 'output_code': 'gray', 'full_scale': 4096, 'programmed': 1}",
       "\"programmed\" must be true or false"},
      {"{'device': 'singleturn', 'output_code': 'gray', 'full_scale': 4096, "
       "'counts_per_turn': '1'}",
       "\"counts_per_turn\" must be a number"},
      {"{'schema': 2, 'device': 'singleturn', 'output_code': 'gray', 'full_scale': 4096}",
       "\"schema\" must be 1"},
      {"{'schema': '1', 'device': 'singleturn', 'output_code': 'gray', 'full_scale': 4096}",
       "\"schema\" must be 1"},
      // A key given twice says two things: neither is taken, whatever the spelling of the key.
      {"{'device': 'singleturn', 'output_code': 'binary', 'output_code': 'gray', "
       "'full_scale': 4096}",
       "Key \"output_code\" is given more than once"},
      {"{'device': 'singleturn', 'output\\u005fcode': 'binary', 'output_code': 'binary', "
       "'full_scale': 4096}",
       "Key \"output_code\" is given more than once"},
      // Quotes and commas inside a value are no keys.
      {"{'device': 'single\\', \\'device\\': \\'x', 'output_code': 'gray', 'full_scale': 4}",
       "\"device\" must be \"singleturn\", \"multiturn24\" or \"multiturn26\""},
      // The field rules, with the key of the refused field.
      {"{'device': 'singleturn', 'output_code': 'gray', 'full_scale': 5000, 'programmed': true}",
       "\"full_scale\": Full Scale Count must be a power of 2 when using Gray Code",
       "Invalid value"},
      {"{'device': 'singleturn', 'output_code': 'binary', 'full_scale': 4294967296}",
       "\"full_scale\": Maximum Full Scale Count = 4096", "Value out of range"},
      {"{'device': 'multiturn24', 'output_code': 'binary', 'full_scale': 1000, 'turns': 3}",
       "\"turns\": Number of Turns must be a power of 2", "Invalid value"},
      {"{'device': 'multiturn24', 'output_code': 'binary', 'full_scale': 1000, 'turns': -32768}",
       "\"turns\": Minimum Turns = 1", "Value out of range"},
      {"{'device': 'multiturn24', 'output_code': 'gray', 'full_scale': 16777216, 'turns': 2048}",
       "\"full_scale\": Full Scale Count / Number of Turns must be <= 4096", "Value out of range"},
      {"{'device': 'multiturn26', 'output_code': 'gray', 'full_scale': 8, 'turns': 16}",
       "\"full_scale\": Full Scale Count must be >= Number of Turns ", "Value out of range"},
  };
  for (const auto &c : cases) {
    const ParseResult r = parseParameterJson(json(c.file));
    EXPECT_EQ(r.error.toStdString(), c.message) << c.file;
    // Never half taken.
    EXPECT_FALSE(r.ok()) << c.file;
    // The 5000 row carries a valid 'programmed': true and is refused by the Gray rule, so this
    // checks that extras already found good are dropped with the rest.
    EXPECT_FALSE(r.programmed || r.countsPerTurn) << c.file;
    // The refusal is set exactly when a field rule said no, which lets a caller tell a rule's
    // refusal with its caption from a malformed file.
    EXPECT_EQ(r.refusal.has_value(), c.ruleCaption != nullptr) << c.file;
    // The expectation above does not end the test, so both sides are checked again before the
    // optional is dereferenced and the caption pointer is compared as text.
    if (r.refusal && c.ruleCaption) {
      EXPECT_EQ(r.refusal->caption.toStdString(), c.ruleCaption) << c.file;
    }
  }
}

// The three configurations cover a device without turns, a binary full scale that is no power of
// two, and the upper limits of the 26-bit type, where 67108864 / 16384 is exactly the 4096 allowed
// per turn.
TEST(ParameterFile, WrittenFilesHoldTheirKeysAndReadBack) {
  const std::vector<Configuration> configurations = {
      {DeviceSingleturn, OutputCode::Gray, 4096, {}},
      {DeviceMultiturn24, OutputCode::Binary, 1000, 16},
      {DeviceMultiturn26, OutputCode::Gray, 67108864, 16384},
  };
  for (const auto &c : configurations) {
    const QByteArray plain = toParameterJson(c);
    // A singleturn file must leave "turns" out altogether, since parseParameterJson refuses that
    // key for a singleturn device and the file would not read back.
    QStringList keys = QJsonDocument::fromJson(plain).object().keys();
    keys.sort();
    EXPECT_EQ(keys.join(' ').toStdString(),
              c.turns ? "device full_scale output_code turns" : "device full_scale output_code");
    const ParseResult r = parseParameterJson(plain);
    ASSERT_TRUE(r.ok()) << r.error.toStdString();
    EXPECT_EQ(*r.configuration, c);
    EXPECT_FALSE(r.programmed || r.countsPerTurn);

    // The same 62.5 goes with all three configurations, though it matches only 1000 / 16. The
    // reader hands the number back as given and does not hold it against full scale and turns.
    const ParseResult withExtras = parseParameterJson(toParameterJson(c, true, 62.5));
    ASSERT_TRUE(withExtras.ok());
    EXPECT_EQ(*withExtras.configuration, c);
    EXPECT_EQ(withExtras.programmed, true);
    EXPECT_EQ(withExtras.countsPerTurn, 62.5);
  }
  // Compared with a literal because a round trip alone would still pass if writer and reader
  // agreed on a wrong key or spelling. Going through variant maps keeps key order and white space
  // out of the comparison.
  EXPECT_EQ(QJsonDocument::fromJson(
                toParameterJson({DeviceMultiturn24, OutputCode::Gray, 16777216, 4096}))
                .object()
                .toVariantMap(),
            QJsonDocument::fromJson(json("{'device': 'multiturn24', 'output_code': 'gray', "
                                         "'full_scale': 16777216, 'turns': 4096}"))
                .object()
                .toVariantMap());
}

TEST(ParameterFile, Files) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("encoder.json");
  const Configuration c{DeviceMultiturn24, OutputCode::Binary, 8388608, 2048};
  // An empty optional means the write succeeded; a failure returns the message as text.
  EXPECT_EQ(writeParameterFile(path, toParameterJson(c)), std::nullopt);
  const ParseResult r = readParameterFile(path);
  ASSERT_TRUE(r.ok()) << r.error.toStdString();
  EXPECT_EQ(*r.configuration, c);

  const QString missing = dir.filePath("none.json");
  // Just the start is compared, as what follows the colon is the reason for the failure and not
  // fixed by this test.
  EXPECT_TRUE(readParameterFile(missing).error.startsWith("Cannot read \"" + missing + "\": "));
  // The parent folders do not exist in the fresh temporary folder, so the writer has to report the
  // failure and not create them.
  const QString noFolder = dir.filePath("no/such/folder.json");
  const auto written = writeParameterFile(noFolder, toParameterJson(c));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->startsWith("Cannot write \"" + noFolder + "\": ")) << written->toStdString();

  // A large file is refused before it is parsed.
  const QString large = dir.filePath("large.json");
  QFile f(large);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Blanks alone are no valid JSON, so parsing them would give a "Not valid JSON" message. Getting
  // the size message instead proves which check comes first.
  f.write(QByteArray(100000, ' '));
  // Closing flushes the buffered bytes; without it the file on disk could still look small when it
  // is read below.
  f.close();
  EXPECT_EQ(readParameterFile(large).error, "\"" + large + "\" is too large for a parameter file");

  // Only regular files: a folder or a device is refused before it is read.
  for (const QString &notAFile : {dir.path(), QStringLiteral("/dev/null")}) {
    // /dev/null reads as empty and would pass a size check, so this message can only come from
    // looking at the kind of file.
    EXPECT_EQ(readParameterFile(notAFile).error, "\"" + notAFile + "\" is not a regular file");
  }
}

// A write that the file system refuses (here at the flush of bytes that were only buffered)
// leaves the file that was there as it was, and says so.
TEST(ParameterFile, AFailedWriteReplacesNothing) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("encoder.json");
  const QByteArray before = toParameterJson({DeviceSingleturn, OutputCode::Gray, 1024});
  ASSERT_EQ(writeParameterFile(path, before), std::nullopt);
  // Declared outside the block so that the result outlives the limit and is checked after the
  // limit object is gone.
  std::optional<QString> written;
  {
    const test::FileSizeLimit full(0);
    // Without a working limit the write would simply succeed and the test would show nothing about
    // failures, so it stops here.
    ASSERT_TRUE(full.ok());
    written = writeParameterFile(
        path, toParameterJson({DeviceMultiturn24, OutputCode::Binary, 8388608, 2048}));
  }
  ASSERT_TRUE(written.has_value()) << "a write that failed was taken as done";
  EXPECT_TRUE(written->startsWith("Cannot write \"" + path + "\": ")) << written->toStdString();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), before);
  // Hidden files are listed too, so a leftover temporary file with a leading dot would be found.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"encoder.json"})
      << "nothing half written is left beside it";
}

TEST(ParameterFile, KeysOfDeviceTypesAndOutputCodes) {
  for (std::int32_t type : {DeviceSingleturn, DeviceMultiturn24, DeviceMultiturn26}) {
    EXPECT_EQ(deviceTypeFromKey(deviceTypeKey(type)), type);
  }
  // Spelled out because the round trip above would also hold if two types had their keys swapped.
  EXPECT_EQ(deviceTypeKey(DeviceMultiturn26), "multiturn26");
  EXPECT_EQ(deviceTypeName(DeviceMultiturn24), "Multiturn SSI 24-bit");
  // Numbers that are no device type give an empty text, whereas an unknown key gives an empty
  // optional. Keys are matched by case, so "Singleturn" is unknown.
  EXPECT_EQ(deviceTypeKey(DeviceNone), "");
  EXPECT_EQ(deviceTypeName(100), "");
  EXPECT_EQ(deviceTypeFromKey("Singleturn"), std::nullopt);
  EXPECT_EQ(outputCodeFromKey(outputCodeKey(OutputCode::Gray)), OutputCode::Gray);
  EXPECT_EQ(outputCodeFromKey(outputCodeKey(OutputCode::Binary)), OutputCode::Binary);
  EXPECT_EQ(outputCodeFromKey("grey"), std::nullopt);
}

} // namespace

namespace {

TEST(ParameterFile, PartRevisionAndReleasedAreTakenBesideTheConfigurationOrRefusedByName) {
  // 360 is no power of two and passes because the output code is binary; with gray the base itself
  // would be refused and the rows below would prove nothing.
  const char *base = "'device': 'singleturn', 'output_code': 'binary', 'full_scale': 360";
  // The extra keys follow a comma, so they must not be empty; the file without extras is built
  // separately below. The temporary string lives until json() has copied its bytes.
  const auto file = [base](const char *extra) {
    return json((std::string("{") + base + ", " + extra + "}").c_str());
  };
  const ParseResult all = parseParameterJson(
      file("'part': 'EN-58 S/360', 'revision': 7, 'released': true, 'schema': 1"));
  ASSERT_TRUE(all.ok()) << all.error.toStdString();
  EXPECT_EQ(all.part, QStringLiteral("EN-58 S/360"));
  EXPECT_EQ(all.revision, 7);
  EXPECT_EQ(all.released, true);
  EXPECT_EQ(*all.configuration, (Configuration{DeviceSingleturn, OutputCode::Binary, 360, {}}));

  const ParseResult draft = parseParameterJson(file("'released': false"));
  ASSERT_TRUE(draft.ok());
  // An explicit false has to be kept apart from an absent key, which leaves the optional empty as
  // the file without extras shows.
  EXPECT_EQ(draft.released, false);
  EXPECT_FALSE(draft.part);
  EXPECT_FALSE(draft.revision);
  const ParseResult none = parseParameterJson(json((std::string("{") + base + "}").c_str()));
  EXPECT_FALSE(none.released);

  // The part rows cover an empty text, a leading blank, a line break and U+202E, which reverses
  // the direction of displayed text. 3000000000 is a whole number but lies above 2147483647, the
  // largest signed 32-bit value.
  struct Case {
    const char *extra;
    const char *error;
  } const refused[] = {
      {"'part': 12", "\"part\" must be a text"},
      {"'part': ''", "\"part\" must be a text"},
      {"'part': ' EN-58'", "\"part\" must be a text"},
      {"'part': 'EN\\n58'", "\"part\" must be a text"},
      {"'part': 'EN\\u202e58'", "\"part\" must be a text"},
      {"'revision': 1.5", "\"revision\" must be a whole number"},
      {"'revision': -1", "\"revision\" must be a whole number"},
      {"'revision': 3000000000", "\"revision\" must be a whole number"},
      {"'revision': '7'", "\"revision\" must be a whole number"},
      {"'released': 'yes'", "\"released\" must be true or false"},
      {"'released': 1", "\"released\" must be true or false"},
      {"'schema': 2", "\"schema\" must be 1"},
  };
  for (const auto &c : refused) {
    const ParseResult r = parseParameterJson(file(c.extra));
    EXPECT_FALSE(r.ok()) << c.extra;
    EXPECT_TRUE(r.error.contains(QLatin1String(c.error)))
        << c.extra << ": " << r.error.toStdString();
  }
  // Together with the 100 characters accepted below, this pins the length limit of a part from
  // both sides.
  const std::string longPart = "'part': '" + std::string(101, 'x') + "'";
  EXPECT_FALSE(parseParameterJson(file(longPart.c_str())).ok());
  const std::string longestPart = "'part': '" + std::string(100, 'x') + "'";
  EXPECT_TRUE(parseParameterJson(file(longestPart.c_str())).ok());
}

} // namespace
