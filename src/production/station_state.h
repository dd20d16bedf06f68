// What a station is doing, as the line's supervisor is shown it: kept in the records database
// beside the records (a row per station and host, replaced on each change and on a heartbeat),
// never in the journal: a state is not a result, and one lost at a crash is made again by the
// next run.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace ssi::production {

struct StationState {
  enum class What : std::uint8_t {
    WaitingEncoder, // polling for an encoder, or waiting for its serial number
    Programming,    // an attempt under way, up to its record
    WaitingRemoval, // done with an encoder that is still on the cable
    PortLost,       // its port went; trying to open it again
    Stopped,
  };
  QString station;
  QString host;
  QString run;
  What what = What::WaitingEncoder;
  QDateTime since; // UTC: when it started doing this
  QDateTime heard; // UTC: the latest word from the station
};

// "waiting_encoder", "programming", ...: the words kept in the table.
[[nodiscard]] const char *stateName(StationState::What what);
[[nodiscard]] std::optional<StationState::What> stateFromName(const QString &name);

// The table of the stations' states, and the PostgreSQL channel told of each change.
inline constexpr const char *kStationsTable = "ssi_stations";
inline constexpr const char *kStationsChannel = "ssi_stations";

} // namespace ssi::production
