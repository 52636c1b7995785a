// Scripted media through the pacer, compared event by event with an
// independent model of its media path (testdata/gen_pacer_cases.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/extra/modules/pacing/pacing_controller.h"
#include "googcc/native/src/rtc_base/clock.h"

namespace webrtc {
namespace {

// Releases are recorded by id (the RTP sequence number); packets the owner
// holds stay here until committed, refunded or returned.
class ScriptedSender final : public PacingController::PacketSender {
 public:
  bool CanSendPacket() override { return can_send; }
  // `packet` is an identity only: the sender may have dropped it already.
  bool OwnsUnsentPacket(const RtpPacketToSend* packet) override {
    // Compares addresses without reading through the pointer, which may dangle. That is why this
    // searches the values instead of looking up by id.
    return std::any_of(held.begin(), held.end(), [packet](const auto& entry) { return entry.second.get() == packet; });
  }
  void SendPacket(std::unique_ptr<RtpPacketToSend> packet, const PacedPacketInfo& /*info*/) override {
    const uint16_t id = packet->SequenceNumber();
    released.push_back(id);
    // An id must be marked as owned before its packet is released. A packet that isn't owned is
    // destroyed when this call returns, leaving just its id in `released`.
    if (owned.contains(id)) held[id] = std::move(packet);
  }
  std::vector<std::unique_ptr<RtpPacketToSend>> FetchFec() override { return {}; }
  std::vector<std::unique_ptr<RtpPacketToSend>> GeneratePadding(DataSize /*size*/,
                                                                PacingController::PaddingPurpose /*p*/) override {
    return {};
  }

  bool can_send = true;
  std::set<uint16_t> owned;
  std::map<uint16_t, std::unique_ptr<RtpPacketToSend>> held;
  std::vector<uint16_t> released;
};

// Plays one case: clock, queue, debt and held packets carry over from event to event, so the lines
// of a case work only in their order.
class ScriptedPacer {
 public:
  ScriptedPacer()
      : trials_(*FieldTrials::Create("")),
        pacer_(&clock_, &sender_, *trials_, Config()),
        start_(clock_.CurrentTime()) {}

  std::string Event(const std::string& line) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    // An operand the line leaves out stays 0: "adv 500" gives a = 500, b = 0.
    int64_t a = 0;
    int64_t b = 0;
    in >> a >> b;
    // Only meaningful for events that name a packet; for the others `a` is a rate, a time or a
    // flag, and the narrowed value goes unread.
    const auto id = static_cast<uint16_t>(a);
    if (op == "rate") {
      pacer_.SetPacerConfig(
          PacerConfig::Create(clock_.CurrentTime(), DataRate::BitsPerSec(a), DataRate::Zero(), TimeDelta::Millis(40)));
    } else if (op == "burst") {
      pacer_.SetSendBurstInterval(TimeDelta::Micros(a));
    } else if (op == "catchup") {
      pacer_.limit_catch_up = a == 1;
    } else if (op == "cansend") {
      sender_.can_send = a == 1;
    } else if (op == "enq") {
      auto packet = std::make_unique<RtpPacketToSend>(nullptr, static_cast<size_t>(b) + 100);
      packet->set_packet_type(RtpPacketMediaType::kVideo);
      packet->SetSsrc(1);
      packet->SetSequenceNumber(id);
      packet->SetPayloadSize(static_cast<size_t>(b));
      pacer_.EnqueuePacket(std::move(packet));
    } else if (op == "own") {
      sender_.owned.insert(id);
    } else if (op == "adv") {
      clock_.AdvanceTimeMicroseconds(a);
    } else if (op == "proc") {
      // Cleared before the pass, so the reported list covers this event alone.
      sender_.released.clear();
      pacer_.ProcessPackets();
      return State(true);
    } else if (op == "run") {
      sender_.released.clear();
      const Timestamp end = clock_.CurrentTime() + TimeDelta::Micros(a);
      while (true) {
        // A wake-up already in the past counts as now, so the clock is never moved backwards.
        const Timestamp next = std::max(pacer_.NextSendTime(), clock_.CurrentTime());
        // A wake-up exactly at `end` still runs.
        if (next > end) break;
        clock_.AdvanceTime(next - clock_.CurrentTime());
        const size_t before = sender_.released.size();
        pacer_.ProcessPackets();
        // A pass that released nothing and is due again at once would repeat forever with the
        // clock standing still, for example while the sender refuses packets.
        if (sender_.released.size() == before && pacer_.NextSendTime() <= clock_.CurrentTime()) break;
      }
      // Uses up the rest of the interval: with `run 10000` and a last wake-up at 8000 us, 2000 us
      // are added here.
      clock_.AdvanceTime(end - clock_.CurrentTime());
      return State(true);
    } else if (op == "refund" || op == "commit" || op == "ret") {
      auto held = sender_.held.find(id);
      // An id that isn't held yields null, so a script can also commit or refund a packet that is
      // no longer there.
      const RtpPacketToSend* identity = held != sender_.held.end() ? held->second.get() : nullptr;
      if (op == "commit") pacer_.CommitPacketDebt(identity);
      if (op == "refund") pacer_.RefundPacketDebt(identity);
      if (op == "ret") pacer_.ReturnUnsentPacket(std::move(held->second));
      // Erased only after the calls above, which use the entry; after `ret` it holds just an
      // emptied pointer.
      if (held != sender_.held.end()) sender_.held.erase(held);
      // Ownership lasts for one release: a returned packet that leaves again is not held unless
      // the script repeats `own`.
      sender_.owned.erase(id);
    }
    return State(false);
  }

 private:
  static PacingController::Configuration Config() {
    PacingController::Configuration config;
    config.drain_large_queues = false;
    return config;
  }

  std::string State(bool with_sent) {
    std::ostringstream out;
    // The data file is matched as text, so wording, spacing and order here are part of its format.
    // Times are microseconds since the case began.
    out << "debt " << pacer_.media_debt().bytes() << " ledger " << pacer_.media_debt_ledger().total() << " next "
        << (pacer_.NextSendTime() - start_).us();
    if (with_sent) {
      out << " sent ";
      if (sender_.released.empty()) out << '-';
      for (size_t i = 0; i < sender_.released.size(); ++i) out << (i ? "," : "") << sender_.released[i];
    }
    return out.str();
  }

  // The pacer keeps using the clock, trials and sender, so they are declared before it and
  // destroyed after it.
  SimulatedClock clock_{Timestamp::Seconds(1000)};
  std::unique_ptr<FieldTrials> trials_;
  ScriptedSender sender_;
  PacingController pacer_;
  Timestamp start_;
};

TEST(PacingControllerModelTest, AgreesWithTheModelOnScriptedMedia) {
  std::ifstream in(std::string(TAVRIC_TEST_DATA_DIR) + "/pacer_cases.txt");
  ASSERT_TRUE(in.good());
  std::unique_ptr<ScriptedPacer> pacer;
  std::string name;
  std::string line;
  int events = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("case ")) {
      name = line.substr(5);
      pacer = std::make_unique<ScriptedPacer>();
      continue;
    }
    const size_t arrow = line.find(" => ");
    ASSERT_NE(arrow, std::string::npos) << line;
    ASSERT_TRUE(pacer) << line;
    // A mismatch doesn't stop the run. As state carries over, later failures in the same case may
    // just follow from the first one.
    EXPECT_EQ(pacer->Event(line.substr(0, arrow)), line.substr(arrow + 4)) << name << ": " << line.substr(0, arrow);
    ++events;
  }
  // Keeps a truncated or empty data file from passing unnoticed.
  EXPECT_GT(events, 400);
}

}  // namespace
}  // namespace webrtc
