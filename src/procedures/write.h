// write and restore: a configuration into the encoder, after a backup of what it held, then read
// back and compared; and the write-and-verify step alone, which a station runs in its own attempt.
#pragma once

#include "procedures/align.h"
#include "procedures/identify.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ssi::procedures {

struct Verification {
  bool verified = false; // false: written without a read-back, as asked
  std::optional<client::Reading> readBack;
};

// The sets, each after the previous acknowledgement, and the read-back compared with what was
// wanted. A write that ends before its verify says in its failure's earlyEnd what the encoder
// may now hold, from `before` when that was read. Given what identify read, the read-back does
// not ask it again (client::Identified).
class WriteVerify final : public Procedure<Verification> {
public:
  WriteVerify(client::Client &client, Configuration wanted, client::Verify verify, int retries,
              std::optional<client::Reading> before = std::nullopt,
              std::optional<client::Identified> identified = std::nullopt);
  void start();
  // A set is on the wire or waits for one; stopping now leaves half a configuration.
  [[nodiscard]] bool underWay() const { return reply_ && !reply_->isFinished(); }
  // Where the write stands while under way, and where it ended.
  [[nodiscard]] client::WriteStep step() const { return step_; }
  // What the read-back found, once it ran to its end (also when it differs).
  [[nodiscard]] const std::optional<client::Reading> &readBack() const { return readBack_; }

private:
  void written(const client::Result<client::WriteReport> &r);
  [[nodiscard]] EarlyEnd earlyEnd(const client::WriteReport &report, client::Status status) const;

  client::Client &client_;
  Configuration wanted_;
  client::Verify verify_;
  int retries_;
  std::optional<client::Reading> before_;
  std::optional<client::Identified> identified_;
  client::WriteStep step_ = client::WriteStep::OutputCode;
  std::optional<client::Reading> readBack_;
  client::ReplyPtr<client::WriteReport> reply_;
};

// Where a backup went, or why none could be kept.
struct Backup {
  QString path;
  QString error;
};
// Keeps what the encoder held where its driver keeps backups.
using BackupKeeper = std::function<Backup(const client::Reading &)>;

struct WriteSettings {
  Configuration file; // checked against the rules before
  client::Verify verify = client::Verify::ReadBack;
  bool align = true;     // an unprogrammed multiturn encoder is aligned first
  bool dryRun = false;   // only say what would change
  bool noBackup = false; // write without a backup
  int retries = 0;       // of each get
  AlignSettings alignment;
  BackupKeeper keepBackup; // required unless dryRun or noBackup
  // Run once the read for the backup is on the wire: what keeping it needs before the reading is
  // in is then done while the encoder answers, off the way to the first set. Optional.
  std::function<void()> prepareBackup;
};

struct WriteDone {
  bool verified = false;
  bool aligned = false;
  QString backup; // empty: written without one, as asked
  // A dry run: what a write would change, and nothing written.
  std::vector<client::Difference> wouldChange;
};

// Identify (the file's device type, aligned if it must be), read what it holds, keep a backup,
// align, write and verify. Nothing is written without a backup unless noBackup. No value is asked
// twice: the backup's read and the read-back take what identify read.
class Write final : public Procedure<WriteDone> {
public:
  Write(client::Client &client, TimerFactory &timers, WriteSettings settings);
  void start();

  enum class Stopping : std::uint8_t {
    NothingWritten, // it has ended (Aborted) before its first set
    Finishing,      // the write under way finishes with its read-back
    Aborting,       // asked again: the write ends now, its early end said
  };
  // Half a configuration is worse than none: a write under way is let finish with its read-back
  // unless asked twice.
  Stopping stop();

private:
  void identified(const Identity &identity);
  void read(const client::Result<client::Reading> &r);
  void align();
  void write();

  client::Client &client_;
  TimerFactory &timers_;
  WriteSettings settings_;
  bool needsAlign_ = false;
  bool finishing_ = false;
  client::Identified identified_;
  WriteDone done_;
  std::optional<client::Reading> before_;
  std::unique_ptr<Identify> identify_;
  client::ReplyPtr<client::Reading> read_;
  std::unique_ptr<Align> align_;
  std::unique_ptr<WriteVerify> write_;
};

} // namespace ssi::procedures
