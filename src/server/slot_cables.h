// The cables behind serve's slots. A slot is bound to a place (the device or /dev/serial/by-path
// link it was given) or to a cable's USB serial number (usb-serial:SERIAL); the port directory is
// looked at once a second and whatever is not as bound is said: another cable in a slot's place,
// its cable plugged in elsewhere, no such cable at all. Without named slots, each programming
// cable plugged in is a slot, found as program finds them, named by its place.
#pragma once

#include "platform/port_directory.h"
#include "platform/timer.h"
#include "production/cable_watch.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>

namespace ssi::server {

// "usb-serial:FT1ABC23": the slot follows the cable with that USB serial number.
inline constexpr QLatin1String kUsbSerialPrefix("usb-serial:");

struct CableBinding {
  enum class By { Nothing, Place, UsbSerial };
  By by = By::Nothing; // Nothing: a network port, which no port directory lists
  QString place;       // Place: as given
  // UsbSerial: as given. Place: that of the cable first seen in the place (empty for a port that
  // has none), once `learnt`.
  QString serial;
  bool learnt = false;
  // Where the cable was bound: the place, or where the serial number was first found.
  QString boundAt;
};

// The binding a --slot port asks for.
[[nodiscard]] CableBinding bindingOf(const QString &port);

struct CableSighting {
  enum class State {
    Unknown,   // the port directory does not list the place (a pseudo-terminal, a network port)
    Present,   // the bound cable is there
    Absent,    // nothing there
    Other,     // another cable in the slot's place
    Elsewhere, // the place is empty and the bound cable is plugged in at another place
    Ambiguous, // several ports carry the serial number bound
  };
  State state = State::Unknown;
  QString device;      // the port to open
  QString at;          // where the bound cable is now; empty when it is not seen
  QString otherSerial; // Other: the serial number of the cable in the place
  QString said;        // what is not as bound, for people; empty when all is
  [[nodiscard]] bool refused() const { return state != State::Unknown && state != State::Present; }
  bool operator==(const CableSighting &) const = default;
};

[[nodiscard]] const char *stateName(CableSighting::State state);

// What the ports listed say of a slot's cable. A place seen for the first time binds the slot to
// the cable in it.
[[nodiscard]] CableSighting sight(const QString &slot, CableBinding &binding,
                                  const QList<PortDescription> &ports);

class SlotCables {
public:
  // Without a directory nothing is looked at and every slot's port is opened as given.
  SlotCables(PortDirectory *directory, TimerFactory &timers);
  SlotCables(const SlotCables &) = delete;
  SlotCables &operator=(const SlotCables &) = delete;
  ~SlotCables();

  // A slot named on the command line.
  void add(const QString &name, const QString &port);
  // Each programming cable plugged in is a slot: onPlugged and onPulled say which.
  void followCables();
  // Looks at once, then every second, until stop().
  void start();
  void stop();

  // A cable was plugged in: a slot `name` on `port`. False when it cannot be one yet (a slot of
  // that name is still finishing): it is offered again on the next look.
  std::function<bool(const QString &name, const QString &port)> onPlugged;
  // The cable of slot `name` was pulled.
  std::function<void(const QString &name)> onPulled;
  // What slot `name`'s cable does changed (see sighting()).
  std::function<void(const QString &name)> onChanged;

  // Looks again, and answers the port to open for the slot, or why its cable is not taken.
  struct Refusal {
    QString why;
  };
  [[nodiscard]] std::variant<QString, Refusal> portToOpen(const QString &name);
  // Binds the slot to the cable now in its place (or, bound by serial number, to where that
  // cable is now).
  void rebind(const QString &name);
  // A pulled cable's slot is gone.
  void forget(const QString &name);

  // binding, serial_number, bound_at, cable, at, other_serial, said: for slots.list.
  [[nodiscard]] QJsonObject json(const QString &name) const;
  // The USB serial number of the slot's cable as last seen where the slot opens it; empty where
  // no cable is known (a pseudo-terminal, a network port) or it has none.
  [[nodiscard]] QString cableSerial(const QString &name) const;
  [[nodiscard]] const CableSighting *sighting(const QString &name) const;

private:
  struct Watched {
    CableBinding binding;
    CableSighting seen;
  };
  void look();
  void lookAt(const QList<PortDescription> &ports);
  [[nodiscard]] std::optional<QList<PortDescription>> listPorts();
  bool plugged(const QString &path);
  void pulled(const QString &path);

  PortDirectory *directory_;
  TimerFactory &timers_;
  std::unique_ptr<Timer> timer_;
  std::unique_ptr<production::CableWatch> watch_; // only when following the cables
  std::map<QString, Watched> slots_;
  std::map<QString, QString> slotOfCable_; // device path -> slot name, while following cables
};

} // namespace ssi::server
