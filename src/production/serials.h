// Serial numbers for the encoders of a run: scanned, or allocated from a range kept in the records
// database, and never one that the records show verified already (unless it is reworked).
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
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
