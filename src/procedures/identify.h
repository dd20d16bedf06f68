// identify, read and diff: what an encoder is and what it holds, changing nothing.
#pragma once

#include "procedures/procedure.h"

#include "protocol/configuration.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ssi::procedures {

struct Identity {
  std::int32_t deviceType = 0;
  std::int32_t programmed = 0; // 1 programmed, 0 not (other values as sent)
};

// The device type and the programmed flag, asked one after the other.
class Identify final : public Procedure<Identity> {
public:
  Identify(client::Client &client, int retries) : client_(client), retries_(retries) {}
  void start();

private:
  client::Client &client_;
  int retries_;
  client::ReplyPtr<std::int32_t> type_;
  client::ReplyPtr<std::int32_t> flag_;
};

// The whole configuration in the read chain's order. A read that fails says in its failure's
// partial what it was given before.
class Read final : public Procedure<client::Reading> {
public:
  Read(client::Client &client, int retries) : client_(client), retries_(retries) {}
  // The rest of an encoder whose device type a presence poll (Find) has just asked.
  Read(client::Client &client, int retries, std::int32_t deviceType)
      : client_(client), retries_(retries), deviceType_(deviceType) {}
  void start();

private:
  client::Client &client_;
  int retries_;
  std::optional<std::int32_t> deviceType_;
  client::ReplyPtr<client::Reading> read_;
};

struct Comparison {
  client::Reading reading;
  std::vector<client::Difference> differences; // what a write of the file would change
};

// What a write of `wanted` would change. Differences are its answer, not a failure.
class Diff final : public Procedure<Comparison> {
public:
  Diff(client::Client &client, Configuration wanted, int retries)
      : read_(client, retries), wanted_(wanted) {}
  void start();

private:
  Read read_;
  Configuration wanted_;
};

} // namespace ssi::procedures
