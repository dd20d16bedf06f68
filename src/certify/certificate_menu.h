// File > Save Certificate…: a signed one-page certificate of the encoder on the cable, from what
// the window read of it. It sees the link only through the window's observer hook and reaches the
// window only through WindowHost (a named place in the File menu, its file dialogs and boxes).
#pragma once

#include "certify/cable_encoder.h"
#include "config/parameter_file.h"
#include "platform/link_observer.h"
#include "platform/widgets/window_host.h"

#include <QAction>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

namespace ssi {

// Who and where, for every certificate the window saves.
struct CertificateSettings {
  QString station;      // the host name
  QString operatorName; // the login name
  QString toolVersion;
  std::function<QDateTime()> utcNow;
};
// This computer's name, the user's login name, the program's version and the system clock.
[[nodiscard]] CertificateSettings thisMachine();

class CertificateMenu final : public QObject, public LinkObserver {
  Q_OBJECT
public:
  // Hands the observer to the window (and takes it back with nullptr).
  using Attach = std::function<void(LinkObserver *)>;
  // The signing key's file, kept in the window's settings once it has signed.
  static constexpr const char *kSigningKeySetting = "certificates/signing_key";

  CertificateMenu(WindowHost &host, CertificateSettings settings, Attach attach);
  ~CertificateMenu() override;
  CertificateMenu(const CertificateMenu &) = delete;
  CertificateMenu &operator=(const CertificateMenu &) = delete;

  // File > Open put this file's configuration into the fields.
  void parameterFileOpened(const ParseResult &file);
  void saveCertificate();
  [[nodiscard]] QAction *item() const { return item_; }

  // LinkObserver
  void linkOpened() override;
  void linkClosed() override;
  void frameSent(const std::uint8_t *frame, std::size_t length, bool cyclic) override;
  void frameReceived(const std::uint8_t *frame, std::size_t length, bool cyclic) override;
  void bytesDropped(DropReason, const std::uint8_t *, std::size_t) override {}

private:
  void update();
  [[nodiscard]] std::optional<QString> askSerial();
  [[nodiscard]] std::optional<QString> signingKeyPath();

  WindowHost &host_;
  CertificateSettings settings_;
  Attach attach_;
  CableEncoder encoder_;
  QDateTime readAt_; // when the latest whole read ended
  std::optional<ParseResult> file_;
  QPointer<QAction> item_; // the window's menu owns it
};

} // namespace ssi
