// An inner access-unit source for the actor's stamped source: streams the
// test declares, each subscription recorded as "bound sid/gen" or
// "native sid/gen", an optional start-up flag, a unit already waiting on the
// new receiver (frame id 1), and the key producer the subscription carries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/lanes/stream_supervisor/au_source.h"
#include "platform/runtime/broadcast.h"

namespace tavric_host::egress_adapter::testing {

class RecordingSource final : public stream_supervisor::AuSource {
 public:
  struct Stream {
    bool startup = false;
    bool unit_waiting = false;
    std::shared_ptr<feedback::KeyProducer> producer;
  };
  std::map<std::uint32_t, Stream> streams;
  std::vector<std::string> calls;
  std::vector<platform::runtime::broadcast::Sender<video_au::BaseAu>> senders;

  void publish_bound(std::uint32_t, std::uint32_t, const stream_supervisor::AuSubscription&) override {}
  std::optional<stream_supervisor::AuSubscription> subscribe_native_av1(std::uint32_t sid,
                                                                        std::optional<std::uint32_t> gen) override {
    return make("native", sid, gen);
  }
  bool native_av1_requested() override { return false; }
  bool av1_exclusive(std::uint32_t) override { return false; }
  std::optional<stream_supervisor::AuSubscription> subscribe_bound(std::uint32_t sid,
                                                                   std::optional<std::uint32_t> gen) override {
    return make("bound", sid, gen);
  }
  std::optional<platform::runtime::broadcast::Receiver<video_au::ChromaAu>> subscribe_chroma(std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<platform::runtime::broadcast::Receiver<video_au::BaseAu>> subscribe(std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<wire::SourceIdent> source(std::uint32_t) override { return std::nullopt; }
  std::uint32_t confirm_gen(std::uint32_t) override { return 99; }
  std::uint64_t expected_src_gen(std::uint32_t) override { return 0; }

 private:
  std::optional<stream_supervisor::AuSubscription> make(const char* kind, std::uint32_t sid,
                                                        std::optional<std::uint32_t> gen) {
    calls.push_back(std::string(kind) + " " + std::to_string(sid) + "/" + (gen ? std::to_string(*gen) : "-"));
    auto it = streams.find(sid);
    if (it == streams.end()) return std::nullopt;
    auto [tx, rx] = platform::runtime::broadcast::channel<video_au::BaseAu>(4);
    if (it->second.unit_waiting) {
      video_au::BaseAu waiting;
      waiting.fid = 1;
      (void)tx.send(waiting);
    }
    senders.push_back(std::move(tx));
    stream_supervisor::AuSubscription sub{std::nullopt,       std::move(rx),      std::nullopt, 0,
                                          gen.value_or(0),    it->second.startup, std::nullopt, false,
                                          it->second.producer};
    return sub;
  }
};

}  // namespace tavric_host::egress_adapter::testing
