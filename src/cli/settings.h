// What a line sets once, in a settings file: the port, the speed, the records, the stations. The
// command line wins over the environment, the environment over the file.
#pragma once

#include <QList>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>

#include <optional>

namespace ssi::cli {

struct StationSetting {
  QString name;    // empty: program names it
  QString port;    // its serial port
  QString scanner; // its barcode scanner's serial port; empty: none
};

struct SettingsFile {
  QString path; // the file read; empty when there was none
  QMap<QString, QString>
      values; // each scalar key as text ("baud" -> "19200", "ask_serial" -> "true")
  QList<StationSetting> stations;

  // What key said, as a message names it: FILE: "key" VALUE.
  [[nodiscard]] QString where(const QString &key) const;
};

// $XDG_CONFIG_HOME/ssi-programmer/ssi-cli.json, else ~/.config/ssi-programmer/ssi-cli.json; empty
// when env gives neither.
[[nodiscard]] QString defaultSettingsPath(const QProcessEnvironment &env);

// Reads and checks the file. A missing file is an empty one unless it must exist (--config); a
// message naming the file and the key otherwise.
[[nodiscard]] std::optional<SettingsFile> readSettings(const QString &path, bool mustExist,
                                                       QString &error);

} // namespace ssi::cli
