/*
 * Ties each named slot to a cable and works out which device to open for it. A binding says what
 * the slot is tied to and learns from what is found; a sighting is the result of the last look at
 * the port list. Looks come from a timer or from portToOpen(), and onChanged is told only of slots
 * whose sighting differs from the one before. After followCables(), start() runs the cable watch
 * instead of the timer, and plugged() and pulled() bring slots in and report them gone. Callbacks
 * belong in place before start(), which may look at once.
 */
#include "slot_cables.h"

#include "platform/errors.h"
#include "platform/port_scheme.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace ssi::server {
namespace {

// A port as people find it again: its by-path link, which says the USB socket, else its device.
QString whereOf(const PortDescription &port) {
  return port.byPath.isEmpty() ? port.path : port.byPath;
}

QString serialText(const QString &serial) {
  return serial.isEmpty() ? QStringLiteral("no USB serial number")
                          : QStringLiteral("USB serial %1").arg(serial);
}

bool inPlace(const QString &place, const QString &placeTarget, const PortDescription &port) {
  if (place == port.path || (!port.byPath.isEmpty() && place == port.byPath)) {
    return true;
  }
  // Resolves links on both sides, so a place given as some other link to the device still matches.
  // canonicalFilePath() is empty for a path that does not exist, and two empty results must not
  // count as a match.
  return !placeTarget.isEmpty() && placeTarget == QFileInfo(port.path).canonicalFilePath();
}

// The first cable seen in the place becomes the slot's cable, and later looks compare against its
// serial number. With A learnt: A here is Present, B here is Other, nothing here is Elsewhere if
// one other port alone carries A, else Absent.
CableSighting sightInPlace(const QString &slot, CableBinding &binding,
                           const QList<PortDescription> &ports) {
  // Resolved once for the whole list; empty when nothing exists at the place now.
  const QString target = QFileInfo(binding.place).canonicalFilePath();
  const PortDescription *here = nullptr;
  for (const PortDescription &port : ports) {
    if (inPlace(binding.place, target, port)) {
      here = &port;
      break;
    }
  }
  // Where the bound cable is when it is not here: only a serial number that one port alone
  // carries says so (programming cables all carry the same one).
  const auto elsewhere = [&]() -> QString {
    if (!binding.learnt || binding.serial.isEmpty()) {
      return {};
    }
    const PortDescription *found = nullptr;
    int carriers = 0;
    for (const PortDescription &port : ports) {
      if (&port != here && port.serialNumber == binding.serial) {
        found = &port;
        ++carriers;
      }
    }
    // Two carriers give no answer rather than a guess: the serial number does not tell which of
    // them is the slot's cable.
    return carriers == 1 ? whereOf(*found) : QString();
  };

  CableSighting s;
  s.device = binding.place;
  if (!here) {
    if (!binding.learnt) {
      return s; // never listed: a pseudo-terminal, or a cable not plugged in yet
    }
    s.at = elsewhere();
    s.state = s.at.isEmpty() ? CableSighting::State::Absent : CableSighting::State::Elsewhere;
    s.said = s.at.isEmpty()
                 ? QStringLiteral("slot %1: its cable (%2) is not plugged in at %3")
                       .arg(slot, serialText(binding.serial), binding.place)
                 : QStringLiteral("slot %1: its cable (%2) is plugged in at %3, not in its place "
                                  "%4: not taken there; plug it back in its place")
                       .arg(slot, serialText(binding.serial), s.at, binding.place);
    return s;
  }
  // On the first sighting the comparison below then always holds, so the state is Present. An
  // empty serial number is learnt too; from then on a cable without one counts as the same cable.
  if (!binding.learnt) {
    binding.learnt = true;
    binding.serial = here->serialNumber;
  }
  // The device path from the list, not the place as given: a by-path link is opened as the device
  // it leads to at this look.
  s.device = here->path;
  if (here->serialNumber == binding.serial) {
    s.state = CableSighting::State::Present;
    s.at = whereOf(*here);
    return s;
  }
  s.state = CableSighting::State::Other;
  s.otherSerial = here->serialNumber;
  s.at = elsewhere();
  s.said = QStringLiteral("slot %1: another cable (%2) is plugged in at %3, the place of its "
                          "cable (%4)%5: not taken; slot.claim with rebind takes it")
               .arg(slot, serialText(here->serialNumber), binding.place, serialText(binding.serial),
                    s.at.isEmpty() ? QString() : QStringLiteral(", which is now at %1").arg(s.at));
  return s;
}

// Here the serial number is fixed and the port may vary: no carrier is Absent, one is Present
// wherever it is, more are Ambiguous. The device is filled in only for Present.
CableSighting sightBySerial(const QString &slot, CableBinding &binding,
                            const QList<PortDescription> &ports) {
  std::vector<const PortDescription *> carriers;
  for (const PortDescription &port : ports) {
    if (port.serialNumber == binding.serial) {
      carriers.push_back(&port);
    }
  }
  CableSighting s;
  if (carriers.empty()) {
    s.state = CableSighting::State::Absent;
    s.said = QStringLiteral("slot %1: no cable with USB serial %2 is plugged in")
                 .arg(slot, binding.serial);
    return s;
  }
  if (carriers.size() > 1) {
    QStringList where;
    for (const PortDescription *port : carriers) {
      where << whereOf(*port);
    }
    s.state = CableSighting::State::Ambiguous;
    s.said = QStringLiteral("slot %1: %2 ports carry USB serial %3 (%4): give the slot its place "
                            "instead")
                 .arg(slot)
                 .arg(carriers.size())
                 .arg(binding.serial, where.join(QStringLiteral(", ")));
    return s;
  }
  const PortDescription &port = *carriers.front();
  s.state = CableSighting::State::Present;
  s.device = port.path;
  s.at = whereOf(port);
  // The first port found is kept as the reference and is not moved along with the cable. The
  // message about the move therefore comes back at each look until the cable returns or rebind()
  // clears the reference.
  if (binding.boundAt.isEmpty()) {
    binding.boundAt = s.at;
  } else if (s.at != binding.boundAt) {
    // The slot is its cable wherever it is plugged in; the move is said all the same.
    s.said = QStringLiteral("slot %1: its cable (USB serial %2) is now plugged in at %3, not at "
                            "%4 where it was bound: taken there")
                 .arg(slot, binding.serial, s.at, binding.boundAt);
  }
  return s;
}

QJsonValue orNull(const QString &text) {
  return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

} // namespace

CableBinding bindingOf(const QString &port) {
  CableBinding b;
  if (port.startsWith(kUsbSerialPrefix)) {
    b.by = CableBinding::By::UsbSerial;
    b.serial = port.mid(kUsbSerialPrefix.size());
    return b;
  }
  b.place = port;
  if (portSchemeOf(port) == PortScheme::Device) {
    b.by = CableBinding::By::Place;
    b.boundAt = port;
  }
  return b;
}

const char *stateName(CableSighting::State state) {
  switch (state) {
  case CableSighting::State::Present:
    return "present";
  case CableSighting::State::Absent:
    return "absent";
  case CableSighting::State::Other:
    return "other";
  case CableSighting::State::Elsewhere:
    return "elsewhere";
  case CableSighting::State::Ambiguous:
    return "ambiguous";
  case CableSighting::State::Unknown:
    break;
  }
  return "unknown";
}

// May change the binding as well as read it: a look can learn a serial number or record where a
// cable was first found.
CableSighting sight(const QString &slot, CableBinding &binding,
                    const QList<PortDescription> &ports) {
  switch (binding.by) {
  case CableBinding::By::Place:
    return sightInPlace(slot, binding, ports);
  case CableBinding::By::UsbSerial:
    return sightBySerial(slot, binding, ports);
  case CableBinding::By::Nothing:
    break;
  }
  // Nothing to look up: the address itself is the device and no state is set.
  CableSighting s;
  s.device = binding.place;
  return s;
}

// The timer is only prepared here; start() enables it, and only when there is no cable watch.
SlotCables::SlotCables(PortDirectory *directory, TimerFactory &timers)
    : directory_(directory), timers_(timers), timer_(timers.createTimer()) {
  timer_->setInterval(production::CableWatch::kIntervalMs);
  timer_->setHandler([this] { look(); });
}

// The timer's handler and the watch's callbacks hold this object, so both are stopped before it
// goes.
SlotCables::~SlotCables() { stop(); }

void SlotCables::add(const QString &name, const QString &port) {
  Watched w;
  w.binding = bindingOf(port);
  // Set in advance to what a look gives for a place that is not listed, so the first look reports
  // no change for such a slot.
  w.seen.device = w.binding.place;
  slots_[name] = std::move(w);
}

// Has to come before start(), which picks the watch over the timer by whether it exists. A second
// call changes nothing.
void SlotCables::followCables() {
  if (!directory_ || watch_) {
    return;
  }
  watch_ = std::make_unique<production::CableWatch>(*directory_, timers_);
  watch_->onPlugged = [this](const QString &path) { return plugged(path); };
  watch_->onRemoved = [this](const QString &path) { pulled(path); };
}

void SlotCables::start() {
  if (!directory_) {
    return;
  }
  if (watch_) {
    watch_->start();
    return;
  }
  // Network ports alone: no port list says anything of them.
  const bool anyCable = std::any_of(slots_.begin(), slots_.end(), [](const auto &slot) {
    return slot.second.binding.by != CableBinding::By::Nothing;
  });
  if (anyCable) {
    timer_->setEnabled(true);
    // Looks now rather than one interval later, so onChanged can run from within start().
    look();
  }
}

void SlotCables::stop() {
  timer_->setEnabled(false);
  if (watch_) {
    watch_->stop();
  }
}

// Callers make sure there is a directory. No value means the list could not be read, which differs
// from an empty list: on failure the old sightings stay, while an empty list makes learnt cables
// Absent.
std::optional<QList<PortDescription>> SlotCables::listPorts() {
  try {
    return directory_->describePorts();
  } catch (const std::exception &) {
    return std::nullopt; // looked at again next time
  }
}

void SlotCables::look() {
  if (const auto ports = listPorts()) {
    lookAt(*ports);
  }
}

void SlotCables::lookAt(const QList<PortDescription> &ports) {
  QStringList changed;
  for (auto &[name, w] : slots_) {
    if (w.binding.by == CableBinding::By::Nothing) {
      continue;
    }
    // Works on a fresh sighting and compares it whole, so a changed message or position is
    // reported even when the state is the same.
    CableSighting s = sight(name, w.binding, ports);
    if (s != w.seen) {
      w.seen = std::move(s);
      changed << name;
    }
  }
  // Told once every slot is up to date: a listener may ask about any of them.
  for (const QString &name : std::as_const(changed)) {
    if (onChanged) {
      onChanged(name);
    }
  }
}

// Returns whether the cable became a slot. It does not when its name is already taken, nobody
// listens or the listener declines.
bool SlotCables::plugged(const QString &path) {
  QString place = path;
  const auto ports = listPorts();
  for (const PortDescription &port : ports.value_or(QList<PortDescription>{})) {
    if (port.path == path && !port.byPath.isEmpty()) {
      place = port.byPath;
    }
  }
  // Named by its place, which stays the same each time a cable is plugged in there.
  const QString name = QFileInfo(place).fileName();
  if (name.isEmpty() || slots_.count(name) || !onPlugged) {
    return false;
  }
  Watched w;
  w.binding = bindingOf(place);
  w.seen = ports ? sight(name, w.binding, *ports) : CableSighting{};
  // Empty when the list could not be read; the path just reported then stands in.
  if (w.seen.device.isEmpty()) {
    w.seen.device = path;
  }
  slots_[name] = std::move(w); // known before it is told, so that the listener may ask of it
  if (!onPlugged(name, place)) {
    slots_.erase(name);
    return false;
  }
  // Removal is reported by device path alone, so the name is kept under it for pulled().
  slotOfCable_[path] = name;
  return true;
}

void SlotCables::pulled(const QString &path) {
  const auto it = slotOfCable_.find(path);
  if (it == slotOfCable_.end()) {
    return;
  }
  // Copied first, because erasing the entry destroys the string. The slot itself stays known until
  // forget(), and until then plugged() turns down a cable that would get the same name.
  const QString name = it->second;
  slotOfCable_.erase(it);
  if (onPulled) {
    onPulled(name);
  }
}

void SlotCables::forget(const QString &name) { slots_.erase(name); }

// Looks again just before opening, since the cable may have been swapped since the last look. That
// look covers all slots, so onChanged may run for others too.
std::variant<QString, SlotCables::Refusal> SlotCables::portToOpen(const QString &name) {
  const auto it = slots_.find(name);
  if (it == slots_.end()) {
    return Refusal{QStringLiteral("no slot \"%1\"").arg(name)};
  }
  if (!directory_ || it->second.binding.by == CableBinding::By::Nothing) {
    return it->second.binding.place;
  }
  if (const auto ports = listPorts()) {
    // When the list cannot be read, a slot bound by place goes on with its last sighting. One
    // bound by serial number is refused, as nothing confirms which device carries it now.
    lookAt(*ports);
  } else if (it->second.binding.by == CableBinding::By::UsbSerial) {
    return Refusal{QStringLiteral("slot %1: the serial ports cannot be listed to find USB "
                                  "serial %2")
                       .arg(name, it->second.binding.serial)};
  }
  const Watched &w = it->second; // slots go by forget() alone, never while they are looked at
  if (w.seen.refused()) {
    return Refusal{w.seen.said};
  }
  return w.seen.device.isEmpty() ? w.binding.place : w.seen.device;
}

// Only forgets what was learnt; the next look binds anew. If A was learnt and B is in the place,
// that look learns B and the state goes from Other to Present. By serial number, the cable's
// present port becomes the new reference.
void SlotCables::rebind(const QString &name) {
  const auto it = slots_.find(name);
  if (it == slots_.end()) {
    return;
  }
  CableBinding &b = it->second.binding;
  if (b.by == CableBinding::By::Place) {
    b.learnt = false;
    b.serial.clear();
  } else if (b.by == CableBinding::By::UsbSerial) {
    b.boundAt.clear();
  }
}

// Points into the stored slot: later looks change what it shows, and it is invalid once the slot
// is forgotten. Null for an unknown name.
const CableSighting *SlotCables::sighting(const QString &name) const {
  const auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : &it->second.seen;
}

// Empty for an unknown slot, for a cable not Present, and for a present cable that has no serial
// number.
QString SlotCables::cableSerial(const QString &name) const {
  const auto it = slots_.find(name);
  // Present: the cable there carries the serial number bound.
  return it != slots_.end() && it->second.seen.state == CableSighting::State::Present
             ? it->second.binding.serial
             : QString();
}

QJsonObject SlotCables::json(const QString &name) const {
  const auto it = slots_.find(name);
  if (it == slots_.end()) {
    return {};
  }
  const CableBinding &b = it->second.binding;
  const CableSighting &s = it->second.seen;
  // Before a place has learnt its cable, the serial number is unknown. It goes out as null, just
  // as for a learnt cable that has none.
  const bool knowsSerial = b.by == CableBinding::By::UsbSerial || b.learnt;
  QJsonObject o{
      {QStringLiteral("binding"), b.by == CableBinding::By::Place       ? QJsonValue("place")
                                  : b.by == CableBinding::By::UsbSerial ? QJsonValue("usb_serial")
                                                                        : QJsonValue::Null},
      {QStringLiteral("serial_number"), knowsSerial ? orNull(b.serial) : QJsonValue::Null},
      {QStringLiteral("bound_at"), orNull(b.boundAt)},
      {QStringLiteral("cable"), s.state == CableSighting::State::Unknown
                                    ? QJsonValue(QJsonValue::Null)
                                    : QJsonValue(QLatin1String(stateName(s.state)))},
      {QStringLiteral("at"), orNull(s.at)},
      {QStringLiteral("said"), orNull(s.said)},
  };
  // Sent in this state alone; null here means the other cable has no serial number.
  if (s.state == CableSighting::State::Other) {
    o.insert(QStringLiteral("other_serial"), orNull(s.otherSerial));
  }
  return o;
}

} // namespace ssi::server
