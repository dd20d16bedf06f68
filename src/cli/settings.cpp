/*
 * Finds the settings file and reads it into checked values. defaultSettingsPath() picks the place
 * from the environment, and readSettings() accepts the file whole or refuses it with one reason.
 * Plain keys are looked up in a table that gives the kind of value each must have, and asText()
 * brings them all to text; the stations are checked field by field. SettingsFile::where() later
 * names a value together with the file it came from.
 */
#include "settings.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cmath>

namespace ssi::cli {
namespace {

enum class Kind : std::uint8_t { Text, Integer, Truth };

struct Key {
  const char *name;
  Kind kind;
};

// "stations" is read apart.
const std::array kKeys{
    Key{"port", Kind::Text},
    Key{"baud", Kind::Integer},
    Key{"timeout", Kind::Integer},
    Key{"retries", Kind::Integer},
    Key{"record", Kind::Text},
    Key{"operator", Kind::Text},
    Key{"align_timeout", Kind::Integer},
    Key{"ask_serial", Kind::Truth},
    Key{"label_printer", Kind::Text},
    Key{"certificates", Kind::Text},
    Key{"signing_key", Kind::Text},
};

// A settings file is a few lines; anything far larger is not one.
constexpr qint64 kMaxSize = qint64{256} * 1024;

// Converts nothing between kinds: "retries": "3" is refused because it is a string, and
// "ask_serial": 1 because it is a number. An empty result means the wrong kind.
std::optional<QString> asText(const QJsonValue &v, Kind kind) {
  switch (kind) {
  case Kind::Text:
    if (v.isString()) {
      return v.toString();
    }
    break;
  case Kind::Integer:
    // JSON numbers are read as doubles, so 3.0 passes as "3" and 3.5 does not. Below 1e15 a double
    // still holds every integer exactly, and the cast to qint64 cannot overflow.
    if (v.isDouble() && std::floor(v.toDouble()) == v.toDouble() && std::abs(v.toDouble()) < 1e15) {
      return QString::number(static_cast<qint64>(v.toDouble()));
    }
    break;
  case Kind::Truth:
    if (v.isBool()) {
      return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    break;
  }
  return std::nullopt;
}

const char *kindText(Kind kind) {
  switch (kind) {
  case Kind::Text:
    return "a string";
  case Kind::Integer:
    return "an integer";
  case Kind::Truth:
    return "true or false";
  }
  return "a string";
}

} // namespace

// Gives, for example, /home/u/ssi-cli.json: "baud" 9600, with the value as the text that
// readSettings() stored.
QString SettingsFile::where(const QString &key) const {
  return QStringLiteral("%1: \"%2\" %3").arg(path, key, values.value(key));
}

// With neither variable set the path is empty, which readSettings() takes as having no settings
// file.
QString defaultSettingsPath(const QProcessEnvironment &env) {
  QString base = env.value(QStringLiteral("XDG_CONFIG_HOME"));
  if (base.isEmpty()) {
    const QString home = env.value(QStringLiteral("HOME"));
    if (home.isEmpty()) {
      return {};
    }
    base = home + QStringLiteral("/.config");
  }
  return base + QStringLiteral("/ssi-programmer/ssi-cli.json");
}

// An empty path gives empty settings even when mustExist is set; a missing file does so only when
// it is not. On failure the result is empty and error names the file and the reason.
std::optional<SettingsFile> readSettings(const QString &path, bool mustExist, QString &error) {
  SettingsFile s;
  if (path.isEmpty() || (!mustExist && !QFileInfo::exists(path))) {
    return s;
  }
  // Returns std::nullopt, so that each check can set the error and leave in one statement.
  const auto refuse = [&error, &path](const QString &why) {
    error = QStringLiteral("settings file %1: %2").arg(path, why);
    return std::nullopt;
  };
  QFile file(path);
  // Asked before opening, since a folder has no settings to read and opening a named pipe could
  // block until someone writes to it.
  if (!QFileInfo(path).isFile()) {
    return refuse(QFileInfo::exists(path) ? QStringLiteral("not a regular file")
                                          : QStringLiteral("no such file"));
  }
  if (!file.open(QIODevice::ReadOnly)) {
    return refuse(file.errorString());
  }
  // Reads one byte past the limit, 262145 at most. That is enough to tell a file that is too large
  // from one of exactly 256 KiB, without loading the rest.
  const QByteArray bytes = file.read(kMaxSize + 1);
  if (bytes.size() > kMaxSize) {
    return refuse(QStringLiteral("larger than %1 KiB").arg(kMaxSize / 1024));
  }
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    return refuse(QStringLiteral("not valid JSON: %1 at offset %2")
                      .arg(parseError.errorString())
                      .arg(parseError.offset));
  }
  if (!doc.isObject()) {
    return refuse(QStringLiteral("a settings file holds one JSON object"));
  }
  s.path = path;
  const QJsonObject o = doc.object();
  for (auto it = o.begin(); it != o.end(); ++it) {
    const QString key = it.key();
    if (key == QLatin1String("stations")) {
      if (!it.value().isArray()) {
        return refuse(QStringLiteral("\"stations\" must be a list of objects"));
      }
      const QJsonArray list = it.value().toArray();
      for (const QJsonValue entry : list) {
        const QJsonObject station = entry.toObject();
        if (!entry.isObject() || !station.value(QLatin1String("port")).isString() ||
            station.value(QLatin1String("port")).toString().isEmpty()) {
          return refuse(QStringLiteral("each of \"stations\" must be an object with its \"port\""));
        }
        // An unknown field is refused, so a misspelt "scaner" is reported and does not quietly
        // leave the station without its scanner.
        for (auto field = station.begin(); field != station.end(); ++field) {
          if (!QStringList{QStringLiteral("name"), QStringLiteral("port"),
                           QStringLiteral("scanner")}
                   .contains(field.key())) {
            return refuse(QStringLiteral("unknown key \"stations\": \"%1\"").arg(field.key()));
          }
          if (!field.value().isString()) {
            return refuse(QStringLiteral("\"stations\": \"%1\" must be a string").arg(field.key()));
          }
        }
        // Only the port is required. A missing name or scanner becomes an empty string here.
        s.stations.append({station.value(QLatin1String("name")).toString(),
                           station.value(QLatin1String("port")).toString(),
                           station.value(QLatin1String("scanner")).toString()});
      }
      continue;
    }
    const Key *known = nullptr;
    for (const Key &k : kKeys) {
      if (key == QLatin1String(k.name)) {
        known = &k;
      }
    }
    if (known == nullptr) {
      return refuse(QStringLiteral("unknown key \"%1\"").arg(key));
    }
    const auto text = asText(it.value(), known->kind);
    if (!text) {
      return refuse(
          QStringLiteral("\"%1\" must be %2").arg(key, QLatin1String(kindText(known->kind))));
    }
    // Stored as text whatever the kind was: 9600 becomes "9600" and true becomes "true".
    s.values.insert(key, *text);
  }
  return s;
}

} // namespace ssi::cli
