// Serial numbers for the encoders of a run: scanned, or allocated from a range kept in the records
// database, and never one that the records show verified already (unless it is reworked).
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace ssi::production {

// "EN-2027-000100": the text before the number at the end, the number's width in digits, and the
// first number. The number counts up keeping its width.
struct SerialRange {
  QString prefix;
  int width = 0;
  std::int64_t first = 0;

  [[nodiscard]] QString serial(std::int64_t number) const;
  // The largest number of the width.
  [[nodiscard]] std::int64_t last() const;
};

// nullopt with the reason in error when text does not end in a number.
[[nodiscard]] std::optional<SerialRange> parseSerialRange(const QString &text, QString &error);

// The record that verified a serial number before.
struct Verification {
  QString run;
  int attempt = 0;
  QDateTime time; // UTC
  QString station;
};

// What the records say of a serial number.
struct SerialLookup {
  std::optional<Verification> verified; // nullopt: never verified
  QString error;                        // not empty: the records could not be asked
};

struct Allocation {
  QString serial; // empty when none could be allocated
  QString error;
};

// Asks the records database, off the stations' loop; each answer comes later, on the caller's
// thread, never inside the call.
class SerialRegistry {
public:
  virtual ~SerialRegistry() = default;
  virtual void lookUp(const QString &serial, std::function<void(const SerialLookup &)> done) = 0;
  // The next number of the range that no station was given and no record shows verified,
  // reserved for the station of the run so that no other run hands it out.
  virtual void allocate(const SerialRange &range, const QString &run, const QString &station,
                        std::function<void(const Allocation &)> done) = 0;
};

} // namespace ssi::production

namespace ssi::production {

struct Record;

// A serial number given to a station for its next encoder.
struct SerialGrant {
  QString serial;
  QString source;      // "scanned" or "allocated"
  QString reworkOfRun; // with --rework: the record that verified it before
  int reworkOfAttempt = 0;
};

// Decides which serial number a station may have: a scanned one only when no record (of this run
// or in the records database) shows it verified and no other station holds it, unless reworks are
// allowed; an allocated one from the registry. What this run's own records decide is answered
// inside the call; what the registry is asked, later.
class SerialGate {
public:
  struct Settings {
    std::optional<SerialRange> range; // allocate from here instead of scanning
    bool rework = false;              // a serial verified before may be programmed again
    QString run;
  };
  // Answered with a grant, or with why not (empty grant).
  using Answer = std::function<void(const SerialGrant &grant, const QString &why)>;

  // Without a registry only this run's records are looked at, and nothing is allocated.
  SerialGate(Settings settings, SerialRegistry *registry);

  [[nodiscard]] bool allocates() const { return settings_.range.has_value(); }
  void vet(const QString &serial, const QString &station, Answer done);
  // A number this station was given and did not verify an encoder with comes back first.
  void allocate(const QString &station, Answer done);
  // The station's attempt with its grant has ended.
  void ended(const QString &station, const Record &record);

private:
  void lookedUp(const QString &serial, const QString &station, const SerialLookup &found,
                const Answer &done);
  void grant(const QString &station, const SerialGrant &grant, const Answer &done);

  Settings settings_;
  SerialRegistry *registry_;
  std::map<QString, Verification> verified_; // by this run, by serial number
  std::map<QString, QString> held_;          // station -> the serial number it holds
  std::map<QString, SerialGrant> unused_;    // station -> an allocated number not verified yet
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace ssi::production
