// A peer link whose viewer is the test: the viewer's channels are opened
// with DCEP into a real channel registry over a recording transport, so the
// carrier meets real data channels without a network.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_dc/peer_link.h"
#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/datachannel/dcep.h"

namespace tavric_host::carrier_web_dc::testing {

class RecordingStreams final : public platform::webrtc::datachannel::StreamTransport {
 public:
  platform::runtime::Task<platform::webrtc::Result<void>> send(std::uint16_t stream, std::uint32_t ppid,
                                                               platform::webrtc::Bytes message, bool,
                                                               platform::webrtc::sctp::ReliabilityLimit) override {
    sent.emplace_back(stream, std::move(message));
    ppids.push_back(ppid);
    co_return platform::webrtc::Result<void>{};
  }
  platform::webrtc::Result<void> send_control(std::uint16_t, platform::webrtc::ByteView) override { return {}; }
  platform::webrtc::Result<void> reset_stream(std::uint16_t stream) override {
    resets.push_back(stream);
    return {};
  }
  std::vector<std::pair<std::uint16_t, platform::webrtc::Bytes>> sent;
  std::vector<std::uint32_t> ppids;  // of each sent message
  std::vector<std::uint16_t> resets;
};

class FakeLink final : public PeerLink {
 public:
  FakeLink() : registry_({.dtls_role = platform::webrtc::DtlsRole::server}, streams_) {
    registry_.handle_established();
  }
  ~FakeLink() override { registry_.handle_ended(); }

  void on_data_channel(std::function<void(std::shared_ptr<platform::webrtc::datachannel::DataChannel>)> cb) override {
    deliver_ = cb;
    registry_.on_data_channel([this](std::shared_ptr<platform::webrtc::datachannel::DataChannel> ch) {
      if (hold) {
        held.push_back(std::move(ch));
      } else {
        deliver_(std::move(ch));
      }
    });
  }
  // Hands a held channel to the carrier now, from the calling task.
  void announce(const std::shared_ptr<platform::webrtc::datachannel::DataChannel>& ch) { deliver_(ch); }
  void on_connection_state_change(
      std::function<void(platform::webrtc::peer_connection::PeerConnectionState)> cb) override {
    state_ = std::move(cb);
  }
  void on_transports(
      std::function<void(platform::webrtc::DtlsTransport&, platform::webrtc::sctp::SctpTransport&)>) override {}
  void on_selected_pair(std::function<void(const std::string&)> cb) override { pair_ = std::move(cb); }
  platform::webrtc::sctp::SctpTransport* sctp() const override { return nullptr; }
  std::optional<platform::webrtc::sctp::SctpStats> outbound_queue_snapshot() const override { return association; }
  std::optional<platform::webrtc::sctp::PendingQueue> pending_queue(std::uint16_t stream) const override {
    std::lock_guard lk(queues_mu);
    const auto it = pending.find(stream);
    return it == pending.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::uint64_t> inflight_queue_age(std::uint16_t stream) const override {
    std::lock_guard lk(queues_mu);
    const auto it = inflight_age.find(stream);
    return it == inflight_age.end() ? std::nullopt : std::optional(it->second);
  }
  platform::webrtc::Result<std::shared_ptr<platform::webrtc::datachannel::DataChannel>> create_data_channel(
      std::string label, platform::webrtc::datachannel::DataChannelInit init) override {
    auto ch = registry_.create_data_channel(std::move(label), init);
    if (!ch) return ch;
    created.push_back(*ch);
    // The viewer acknowledges at once unless the test holds its answers.
    if (ack_lanes) ack((*ch)->id());
    return ch;
  }
  platform::runtime::Task<void> close() override {
    ++closes;
    co_return;
  }
  // Outage observation as the association would give it: streams the test
  // lists in `outage_streams` can be watched; holes are what it queues.
  platform::webrtc::Result<void> observe_outages(std::uint16_t stream) override {
    std::lock_guard lk(queues_mu);
    if (!outage_streams.contains(stream))
      return platform::webrtc::fail(platform::webrtc::ErrorCode::invalid_input, "no such stream");
    if (!outage_notifiers.contains(stream)) outage_notifiers[stream] = std::make_shared<platform::runtime::Notify>();
    return {};
  }
  std::shared_ptr<platform::runtime::Notify> outage_notifier(std::uint16_t stream) const override {
    std::lock_guard lk(queues_mu);
    if (notifier_gone) return nullptr;
    const auto it = outage_notifiers.find(stream);
    return it == outage_notifiers.end() ? nullptr : it->second;
  }
  std::optional<platform::webrtc::peer_connection::OutageHole> next_outage_hole(std::uint16_t stream) override {
    std::lock_guard lk(queues_mu);
    auto& queued = outage_holes[stream];
    if (queued.empty()) return std::nullopt;
    auto hole = std::move(queued.front());
    queued.erase(queued.begin());
    return hole;
  }

  // The viewer opens a channel; answers its stream.
  std::uint16_t open(const std::string& label) {
    const std::uint16_t stream = next_stream_;
    next_stream_ += 2;
    registry_.handle_message({.stream_id = stream,
                              .ppid = platform::webrtc::datachannel::kPpidDcep,
                              .unordered = false,
                              .data = *platform::webrtc::datachannel::encode_open({.label = label})});
    return stream;
  }
  // The viewer sends a message. One longer than the association reassembles
  // (`association_max_message`, what the answer advertises) the association
  // drops on the way, as it does, and tells only its size.
  void message(std::uint16_t stream, platform::webrtc::Bytes bytes) {
    if (bytes.size() > association_max_message) {
      registry_.handle_refused({.stream_id = stream,
                                .ppid = platform::webrtc::datachannel::kPpidBinary,
                                .unordered = false,
                                .bytes = bytes.size()});
      return;
    }
    const std::uint32_t ppid =
        bytes.empty() ? platform::webrtc::datachannel::kPpidBinaryEmpty : platform::webrtc::datachannel::kPpidBinary;
    if (bytes.empty()) bytes.push_back(0);
    registry_.handle_message({.stream_id = stream, .ppid = ppid, .unordered = false, .data = std::move(bytes)});
  }
  // The viewer acknowledges a channel the host opened.
  void ack(std::uint16_t stream) {
    registry_.handle_message({.stream_id = stream,
                              .ppid = platform::webrtc::datachannel::kPpidDcep,
                              .unordered = false,
                              .data = platform::webrtc::datachannel::encode_ack()});
  }
  // The viewer closes its channel: both directions reset.
  void close_channel(std::uint16_t stream) {
    registry_.handle_peer_reset({stream});
    registry_.handle_reset_completed({stream});
  }
  // The association ends under every channel (the viewer's page closed).
  void end_association() { registry_.handle_ended(); }
  void state(platform::webrtc::peer_connection::PeerConnectionState s) {
    if (state_) state_(s);
  }
  void select(const std::string& pair) {
    if (pair_) pair_(pair);
  }

  std::atomic<int> closes{0};
  bool ack_lanes = true;
  std::size_t association_max_message = platform::webrtc::sctp::DataPathConfig{}.max_message_size;
  // The association's outbound queue as the admission sees it; none (no
  // room for any write) unless the test gives one.
  std::optional<platform::webrtc::sctp::SctpStats> association;
  // What each stream holds as the lanes' queue probes read it.
  mutable std::mutex queues_mu;
  std::map<std::uint16_t, platform::webrtc::sctp::PendingQueue> pending;
  std::map<std::uint16_t, std::uint64_t> inflight_age;
  std::set<std::uint16_t> outage_streams;
  std::map<std::uint16_t, std::shared_ptr<platform::runtime::Notify>> outage_notifiers;
  std::map<std::uint16_t, std::vector<platform::webrtc::peer_connection::OutageHole>> outage_holes;
  bool notifier_gone = false;  // the stream went between the switch and its notifier
  // The channels the host opened, in order.
  std::vector<std::shared_ptr<platform::webrtc::datachannel::DataChannel>> created;
  // While set, the viewer's channels are kept in `held` instead of announced.
  bool hold = false;
  std::vector<std::shared_ptr<platform::webrtc::datachannel::DataChannel>> held;
  RecordingStreams& streams() { return streams_; }
  // What the viewer's channels hold unread and what they dropped.
  platform::webrtc::datachannel::RegistryStats stats() const { return registry_.stats(); }
  // The viewer's a=max-message-size, as the peer connection would pass it on.
  void set_max_message_size(std::optional<std::uint64_t> bytes) { registry_.set_peer_max_message_size(bytes); }

 private:
  RecordingStreams streams_;
  platform::webrtc::datachannel::ChannelRegistry registry_;
  std::function<void(std::shared_ptr<platform::webrtc::datachannel::DataChannel>)> deliver_;
  std::function<void(platform::webrtc::peer_connection::PeerConnectionState)> state_;
  std::function<void(const std::string&)> pair_;
  std::uint16_t next_stream_ = 0;
};

// A link whose association is established with nothing queued.
inline std::shared_ptr<FakeLink> established_link() {
  auto link = std::make_shared<FakeLink>();
  link->association.emplace();
  link->association->state = platform::webrtc::sctp::AssociationState::established;
  return link;
}

}  // namespace tavric_host::carrier_web_dc::testing
