#include "config/parameter_file.h"

#include "protocol/device_types.h"
#include "protocol/frame.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ssi {
namespace {

const QString kDevice = QStringLiteral("device");
const QString kOutputCode = QStringLiteral("output_code");
const QString kFullScale = QStringLiteral("full_scale");
const QString kTurns = QStringLiteral("turns");
const QString kProgrammed = QStringLiteral("programmed");
const QString kCountsPerTurn = QStringLiteral("counts_per_turn");
const QString kPart = QStringLiteral("part");
const QString kRevision = QStringLiteral("revision");
const QString kReleased = QStringLiteral("released");
// The JSON version that read --json adds to what it prints.
const QString kSchema = QStringLiteral("schema");

// A parameter file is a few lines; anything far larger is not one.
constexpr qint64 kMaxFileSize = qint64{64} * 1024;

QString quoted(const QString &key) { return QLatin1Char('"') + key + QLatin1Char('"'); }

QString latin1(std::string_view text) {
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Leaves the configuration unset, which is what makes ok() false for the caller.
ParseResult refused(const QString &error) {
  ParseResult r;
  r.error = error;
  return r;
}

// Integers only: JSON has one number type, so 4096.5 or 1e300 arrive here as well.
std::optional<std::int64_t> integerOf(const QJsonValue &v) {
  if (!v.isDouble()) {
    return std::nullopt;
  }
  const double d = v.toDouble();
  // toInteger() gives 0 for a number that is not whole or does not fit, so 4096.5 becomes 0,
  // differs from d below and is refused. A real 0 equals d and passes.
  const qint64 i = v.toInteger();
  if (static_cast<double>(i) != d) {
    return std::nullopt;
  }
  return i;
}

// The end of the JSON string that opens at json[i] (one past its closing quote), escapes skipped.
qsizetype stringEnd(const QByteArray &json, qsizetype i) {
  // The first step moves past the opening quote, which would otherwise be taken for the closing
  // one.
  for (++i; i < json.size(); ++i) {
    if (json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      return i + 1;
    }
  }
  return json.size();
}

// The first key that the top-level object of well-formed JSON gives twice. Qt's reader keeps the
// last value of such a key without a word, and a file that says two things is no instruction.
std::optional<QString> repeatedTopLevelKey(const QByteArray &json) {
  // A scan that relies on the text having parsed already. A string counts as a key only at depth 1
  // while expectKey is set. In {"a":{"b":1},"a":2} the "b" sits at depth 2 and is passed over, the
  // comma after the inner object sets expectKey again, and the second "a" is returned.
  QStringList keys;
  int depth = 0;
  bool expectKey = false;
  for (qsizetype i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      const qsizetype end = stringEnd(json, i);
      if (depth == 1 && expectKey) {
        // Decoded by the JSON reader itself, so "\u0061" and "a" are the same key.
        const QJsonDocument one = QJsonDocument::fromJson('[' + json.mid(i, end - i) + ']');
        const QString key = one.array().at(0).toString();
        if (keys.contains(key)) {
          return key;
        }
        keys << key;
        expectKey = false;
      }
      // Jumps over the whole string, so braces, brackets and commas inside it never reach the
      // depth count below.
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      // Only the outer object's own brace announces a key. Opening a nested value clears the flag,
      // and the next comma at depth 1 sets it again.
      expectKey = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expectKey = true;
    }
    ++i;
  }
  return std::nullopt;
}

// The rename that put a file in place is kept once its folder is on the disk; a folder that
// cannot be synced (some file systems) changes nothing about the file itself.
void syncFolderOf(const QString &path) {
  const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
  const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// "part", "revision" and "released" into r; the reason when one of them is not what it must be.
// The part goes on records and labels, so it is one plain line.
std::optional<QString> takePartFacts(const QJsonObject &o, ParseResult &r) {
  if (o.contains(kPart)) {
    const QString part = o.value(kPart).toString();
    const bool plain = std::none_of(part.begin(), part.end(), [](QChar c) {
      return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format;
    });
    if (!o.value(kPart).isString() || part.trimmed().isEmpty() || part != part.trimmed() ||
        !plain || part.size() > kMaxPartLength) {
      return QStringLiteral("\"part\" must be a text of 1 to %1 characters without control "
                            "characters or blanks at its ends")
          .arg(kMaxPartLength);
    }
    r.part = part;
  }
  if (o.contains(kRevision)) {
    const auto revision = integerOf(o.value(kRevision));
    if (!revision || *revision < 0 || *revision > std::numeric_limits<std::int32_t>::max()) {
      return QStringLiteral("\"revision\" must be a whole number from 0 to %1")
          .arg(std::numeric_limits<std::int32_t>::max());
    }
    r.revision = static_cast<std::int32_t>(*revision);
  }
  if (o.contains(kReleased)) {
    if (!o.value(kReleased).isBool()) {
      return QStringLiteral("\"released\" must be true or false");
    }
    r.released = o.value(kReleased).toBool();
  }
  return std::nullopt;
}

QString keyOf(ConfigField field) {
  switch (field) {
  case ConfigField::FullScale:
    return kFullScale;
  case ConfigField::Turns:
    return kTurns;
  case ConfigField::DeviceType:
    return kDevice;
  }
  return kDevice;
}

} // namespace

std::optional<std::int32_t> deviceTypeFromKey(const QString &key) {
  const QByteArray utf8 = key.toUtf8();
  if (const DeviceTypeRow *d = deviceTypeOfKey(
          std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())))) {
    return d->type;
  }
  return std::nullopt;
}

QString deviceTypeKey(std::int32_t deviceType) {
  const DeviceTypeRow *d = deviceTypeRow(deviceType);
  return d != nullptr ? latin1(d->key) : QString();
}

QString deviceTypeName(std::int32_t deviceType) {
  const DeviceTypeRow *d = deviceTypeRow(deviceType);
  return d != nullptr ? latin1(d->name) : QString();
}

QString deviceTypeText(std::int32_t deviceType) {
  const QString key = deviceTypeKey(deviceType);
  if (key.isEmpty()) {
    return QStringLiteral("unknown (%1)").arg(deviceType);
  }
  return QStringLiteral("%1 (%2)").arg(key, deviceTypeName(deviceType));
}

std::optional<OutputCode> outputCodeFromKey(const QString &key) {
  if (key == QLatin1String("gray")) {
    return OutputCode::Gray;
  }
  if (key == QLatin1String("binary")) {
    return OutputCode::Binary;
  }
  return std::nullopt;
}

QString outputCodeKey(OutputCode code) {
  return code == OutputCode::Gray ? QStringLiteral("gray") : QStringLiteral("binary");
}

ParseResult parseParameterJson(const QByteArray &json) {
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    return refused(QStringLiteral("Not valid JSON: %1 at offset %2")
                       .arg(parseError.errorString())
                       .arg(parseError.offset));
  }
  if (!doc.isObject()) {
    return refused(QStringLiteral("A parameter file holds one JSON object"));
  }
  if (const auto key = repeatedTopLevelKey(json)) {
    return refused(QStringLiteral("Key %1 is given more than once").arg(quoted(*key)));
  }
  const QJsonObject o = doc.object();
  for (auto it = o.begin(); it != o.end(); ++it) {
    if (!QStringList{kDevice, kOutputCode, kFullScale, kTurns, kProgrammed, kCountsPerTurn, kSchema,
                     kPart, kRevision, kReleased}
             .contains(it.key())) {
      return refused(QStringLiteral("Unknown key %1").arg(quoted(it.key())));
    }
  }
  const auto missing = [](const QString &key) {
    return refused(QStringLiteral("Missing key %1").arg(quoted(key)));
  };

  Configuration c;
  if (!o.contains(kDevice)) {
    return missing(kDevice);
  }
  const auto type = deviceTypeFromKey(o.value(kDevice).toString());
  if (!o.value(kDevice).isString() || !type) {
    return refused(QStringLiteral("\"device\" must be %1").arg(QString::fromStdString(deviceKeyList("\""))));
  }
  c.deviceType = *type;

  if (!o.contains(kOutputCode)) {
    return missing(kOutputCode);
  }
  const auto code = outputCodeFromKey(o.value(kOutputCode).toString());
  if (!o.value(kOutputCode).isString() || !code) {
    return refused(QStringLiteral("\"output_code\" must be \"gray\" or \"binary\""));
  }
  c.outputCode = *code;

  if (!o.contains(kFullScale)) {
    return missing(kFullScale);
  }
  const auto fullScale = integerOf(o.value(kFullScale));
  if (!fullScale) {
    return refused(QStringLiteral("\"full_scale\" must be an integer"));
  }
  c.fullScale = *fullScale;

  if (isMultiturn(c.deviceType)) {
    if (!o.contains(kTurns)) {
      return missing(kTurns);
    }
    const auto turns = integerOf(o.value(kTurns));
    if (!turns) {
      return refused(QStringLiteral("\"turns\" must be an integer"));
    }
    c.turns = *turns;
  } else if (o.contains(kTurns)) {
    return refused(QStringLiteral("\"turns\" is not allowed for a singleturn device"));
  }

  // Another version may mean its keys otherwise.
  if (o.contains(kSchema) && o.value(kSchema) != QJsonValue(1)) {
    return refused(QStringLiteral("\"schema\" must be 1"));
  }

  ParseResult r;
  if (o.contains(kProgrammed)) {
    if (!o.value(kProgrammed).isBool()) {
      return refused(QStringLiteral("\"programmed\" must be true or false"));
    }
    r.programmed = o.value(kProgrammed).toBool();
  }
  if (o.contains(kCountsPerTurn)) {
    if (!o.value(kCountsPerTurn).isDouble()) {
      return refused(QStringLiteral("\"counts_per_turn\" must be a number"));
    }
    r.countsPerTurn = o.value(kCountsPerTurn).toDouble();
  }
  if (auto why = takePartFacts(o, r)) {
    return refused(*why);
  }

  if (auto refusal = checkConfiguration(c)) {
    ParseResult rule =
        refused(quoted(keyOf(refusal->field)) + QStringLiteral(": ") + refusal->text);
    rule.refusal = std::move(refusal);
    return rule;
  }
  r.configuration = c;
  return r;
}

ParseResult readParameterFile(const QString &path) {
  // A FIFO, a device or a directory is no parameter file, and reading one may wait for ever.
  const QFileInfo info(path);
  if (info.exists() && !info.isFile()) {
    return refused(QStringLiteral("%1 is not a regular file").arg(quoted(path)));
  }
  // Opened without blocking, and checked again on the open file, in case the path changed since.
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    QFile missing(path);
    (void)missing.open(QIODevice::ReadOnly);
    return refused(QStringLiteral("Cannot read %1: %2").arg(quoted(path), missing.errorString()));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(QStringLiteral("%1 is not a regular file").arg(quoted(path)));
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return refused(QStringLiteral("Cannot read %1: %2").arg(quoted(path), file.errorString()));
  }
  if (file.size() > kMaxFileSize) {
    return refused(QStringLiteral("%1 is too large for a parameter file").arg(quoted(path)));
  }
  const QByteArray json = file.read(kMaxFileSize + 1);
  if (json.size() > kMaxFileSize) {
    return refused(QStringLiteral("%1 is too large for a parameter file").arg(quoted(path)));
  }
  ParseResult result = parseParameterJson(json);
  if (result.ok()) {
    result.sha256 =
        QString::fromLatin1(QCryptographicHash::hash(json, QCryptographicHash::Sha256).toHex());
  }
  return result;
}

QByteArray toParameterJson(const Configuration &c, std::optional<bool> programmed,
                           std::optional<double> countsPerTurn) {
  QJsonObject o;
  o.insert(kDevice, deviceTypeKey(c.deviceType));
  o.insert(kOutputCode, outputCodeKey(c.outputCode));
  o.insert(kFullScale, static_cast<qint64>(c.fullScale));
  // A configuration without turns gets no key at all, which is the form the parser demands for a
  // singleturn device.
  if (c.turns) {
    o.insert(kTurns, static_cast<qint64>(*c.turns));
  }
  if (programmed) {
    o.insert(kProgrammed, *programmed);
  }
  if (countsPerTurn) {
    o.insert(kCountsPerTurn, *countsPerTurn);
  }
  return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

std::optional<QString> writeParameterFile(const QString &path, const QByteArray &json) {
  QSaveFile file(path);
  const auto failed = [&](const QString &why) {
    file.cancelWriting();
    return QStringLiteral("Cannot write %1: %2").arg(quoted(path), why);
  };
  if (!file.open(QIODevice::WriteOnly)) {
    return QStringLiteral("Cannot write %1: %2").arg(quoted(path), file.errorString());
  }
  // write() only fills Qt's buffer and commit() renames even when the flush under it failed (a
  // full disk): the bytes must be on the disk before they replace the file that was there.
  if (file.write(json) != json.size() || !file.flush()) {
    return failed(file.errorString());
  }
  if (::fsync(file.handle()) != 0) {
    return failed(QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (!file.commit()) {
    return QStringLiteral("Cannot write %1: %2").arg(quoted(path), file.errorString());
  }
  syncFolderOf(path);
  return std::nullopt;
}

} // namespace ssi
