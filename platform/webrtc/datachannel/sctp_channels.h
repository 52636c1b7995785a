// The data channels of one live SctpTransport: a ChannelRegistry fed by a
// task that reads the association (its messages, then its stream resets)
// and tells the registry when it comes up and when it ends.
//
//   auto dc = SctpChannels::start(*sctp, {.dtls_role = DtlsRole::server});
//   dc->registry().on_data_channel(...);
//
// An SctpTransport attached by reference must outlive it; one attached
// shared is held by the reader for as long as it runs (a reader in the
// middle of a step when this is dropped on another thread finishes it).
// Nothing else may read its messages.
#pragma once

#include <memory>

#include "platform/runtime/task.h"
#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/sctp/sctp_transport.h"

namespace platform::webrtc::datachannel {

class SctpChannels {
 public:
  // Spawns the reader on the current runtime.
  static std::unique_ptr<SctpChannels> start(sctp::SctpTransport& sctp, RegistryConfig config);
  // Channels before their association exists (a peer connection's, before
  // DTLS is up): their OPENs wait for attach(), which starts the reader.
  static std::unique_ptr<SctpChannels> create(RegistryConfig config);
  void attach(sctp::SctpTransport& sctp);
  void attach(std::shared_ptr<sctp::SctpTransport> sctp);
  // The association was never attached and never will be: every channel closes.
  void abandon();
  ~SctpChannels();
  SctpChannels(const SctpChannels&) = delete;
  SctpChannels& operator=(const SctpChannels&) = delete;

  ChannelRegistry& registry();
  // Null until attached.
  sctp::SctpTransport* sctp() { return sctp_; }
  // Completes once the association has ended and every channel is closed.
  runtime::Task<void> ended();

  class Transport;
  struct Parts;
  struct Done;

 private:
  SctpChannels() = default;
  void start_reader(sctp::SctpTransport& sctp, std::shared_ptr<sctp::SctpTransport> held);

  sctp::SctpTransport* sctp_ = nullptr;
  std::shared_ptr<Parts> parts_;  // shared with the reader
  std::shared_ptr<Done> done_;
  runtime::AbortOnDrop<void> task_;
};

}  // namespace platform::webrtc::datachannel
