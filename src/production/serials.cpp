/*
 * Splits a starting serial number into prefix, width and first number, and decides which serial
 * each station may have. A scanned serial goes through vet and an allocated one through allocate.
 * Either may wait for the registry, and a successful path ends in grant, which records the hold
 * and answers. The caller reports the finished attempt through ended, which releases the hold and
 * remembers the serial as verified or, if it was allocated, keeps it for the same station.
 */
#include "production/serials.h"

namespace ssi::production {

namespace {
// More digits would not fit the 64-bit number they count in.
constexpr int kMaxWidth = 18;
} // namespace

// Width is a minimum: with width 6, 100 becomes 000100, while a number above last() comes out
// longer instead of being cut.
QString SerialRange::serial(std::int64_t number) const {
  return prefix + QStringLiteral("%1").arg(number, width, 10, QLatin1Char('0'));
}

// Width 3 multiplies 1 up to 1000 and returns 999. At the parser's limit of 18 digits the product,
// 10^18, still fits in 64 bits.
std::int64_t SerialRange::last() const {
  std::int64_t n = 1;
  for (int i = 0; i < width; ++i) {
    n *= 10;
  }
  return n - 1;
}

// Counts digits back from the end, ASCII ones only. EN-2027-000100 stops at the last hyphen:
// prefix "EN-2027-", width 6, first 100. Text made only of digits gets an empty prefix.
std::optional<SerialRange> parseSerialRange(const QString &text, QString &error) {
  qsizetype digits = 0;
  while (digits < text.size() && text[text.size() - 1 - digits] >= QLatin1Char('0') &&
         text[text.size() - 1 - digits] <= QLatin1Char('9')) {
    ++digits;
  }
  if (digits == 0) {
    error = QStringLiteral("--serial-from needs a serial number that ends in digits, such as "
                           "EN-2027-000100");
    return std::nullopt;
  }
  if (digits > kMaxWidth) {
    error = QStringLiteral("--serial-from: the number at the end has more than %1 digits")
                .arg(kMaxWidth);
    return std::nullopt;
  }
  SerialRange r;
  r.prefix = text.left(text.size() - digits);
  r.width = static_cast<int>(digits);
  r.first = text.right(digits).toLongLong();
  return r;
}

} // namespace ssi::production

#include "production/record.h"

namespace ssi::production {

namespace {

QString scanned() { return QStringLiteral("scanned"); }

QString alreadyVerified(const QString &serial, const Verification &v) {
  return QStringLiteral("serial %1 was verified on %2 at station %3; scan another, or --rework to "
                        "program it again")
      .arg(serial, v.time.toUTC().toString(QStringLiteral("yyyy-MM-dd")), v.station);
}

} // namespace

SerialGate::SerialGate(Settings settings, SerialRegistry *registry)
    : settings_(std::move(settings)), registry_(registry) {}

void SerialGate::vet(const QString &serial, const QString &station, Answer done) {
  // A hold by the same station does not refuse, so a station may scan its own serial again.
  for (const auto &[holder, held] : held_) {
    if (held == serial && holder != station) {
      done({}, QStringLiteral("serial %1 is being programmed at station %2; scan another")
                   .arg(serial, holder));
      return;
    }
  }
  // This run's own records may not have reached the database yet.
  if (const auto it = verified_.find(serial); it != verified_.end()) {
    // Put in the form of a registry answer, so that the rework rule in lookedUp applies to this
    // run's records too.
    SerialLookup found;
    found.verified = it->second;
    lookedUp(serial, station, found, done);
    return;
  }
  if (registry_ == nullptr) {
    grant(station, SerialGrant{serial, scanned(), {}, 0}, done);
    return;
  }
  // Held while it is looked up, so that a second scan of it elsewhere meanwhile is refused.
  held_[station] = serial;
  // The answer may come after the gate is destroyed. The weak pointer to alive_ expires with the
  // gate, so `this` is used only while the lock succeeds.
  registry_->lookUp(serial, [this, alive = std::weak_ptr<int>(alive_), serial, station,
                             done = std::move(done)](const SerialLookup &found) {
    if (alive.lock()) {
      lookedUp(serial, station, found, done);
    }
  });
}

void SerialGate::lookedUp(const QString &serial, const QString &station, const SerialLookup &found,
                          const Answer &done) {
  // A failed lookup proves nothing about the serial, so the hold goes and any station can scan it
  // again.
  if (!found.error.isEmpty()) {
    held_.erase(station);
    done({}, QStringLiteral("%1; scan it again once the records answer").arg(found.error));
    return;
  }
  if (!found.verified) {
    grant(station, SerialGrant{serial, scanned(), {}, 0}, done);
    return;
  }
  if (!settings_.rework) {
    held_.erase(station);
    done({}, alreadyVerified(serial, *found.verified));
    return;
  }
  // The grant names the run and attempt that verified the serial before, which marks it as a
  // rework.
  grant(station, SerialGrant{serial, scanned(), found.verified->run, found.verified->attempt},
        done);
}

void SerialGate::grant(const QString &station, const SerialGrant &grant, const Answer &done) {
  // A station has one hold at most: this replaces an earlier one, and is set before done runs so
  // that the callback sees it.
  held_[station] = grant.serial;
  done(grant, {});
}

void SerialGate::allocate(const QString &station, Answer done) {
  if (const auto it = unused_.find(station); it != unused_.end()) {
    // Copied first, because erasing the entry invalidates what the iterator refers to.
    const SerialGrant again = it->second;
    unused_.erase(it);
    grant(station, again, done);
    return;
  }
  if (registry_ == nullptr || !settings_.range) {
    done({}, QStringLiteral("serial numbers cannot be allocated: the records database does not "
                            "hand them out"));
    return;
  }
  registry_->allocate(
      *settings_.range, settings_.run, station,
      [this, alive = std::weak_ptr<int>(alive_), station,
       done = std::move(done)](const Allocation &a) {
        if (!alive.lock()) {
          return;
        }
        if (a.serial.isEmpty()) {
          done({}, a.error);
          return;
        }
        grant(station, SerialGrant{a.serial, QStringLiteral("allocated"), {}, 0}, done);
      });
}

void SerialGate::ended(const QString &station, const Record &record) {
  const auto held = held_.find(station);
  // A record for a serial other than the one held changes nothing, so a late or repeated end
  // cannot release a newer hold.
  if (held == held_.end() || held->second != record.serial) {
    return;
  }
  held_.erase(held);
  if (record.result == AttemptResult::Verified) {
    verified_[record.serial] = Verification{record.run, record.attempt, record.time, station};
  } else if (record.serialSource == QLatin1String("allocated")) {
    // The number is this run's: the station's next encoder gets it rather than a new one.
    unused_[station] = SerialGrant{record.serial, record.serialSource, {}, 0};
  }
}

} // namespace ssi::production
