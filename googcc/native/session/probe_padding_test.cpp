// Host-owned probing and optional padding: admission of finite probes and
// padding permits on a retained original's template, and how they end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "googcc/native/session/session_flow_test_support.h"

namespace tavric_googcc::testing {
namespace {

using nlohmann::json;

// Probe ownership switched at once, then one video original (id 1, RTP
// sequence 1) written and retained.
struct HostProbe {
  HostProbe() {
    flow.bridge.Ok("J 0");
    flow.Enqueue(1);
    for (int i = 0; i < 100 && flow.bridge.reply()["retainedOriginals"] == 0; ++i, flow.t += 1'000) {
      flow.WriteAll(flow.Tick());
    }
    if (flow.bridge.reply()["retainedOriginals"] != 1) throw std::runtime_error("original not retained");
  }
  // Template on original 1: RTX SSRC 2222, a 20-byte header, 100 payload bytes.
  static std::string Template(int64_t expires) { return "7 1 1111 1 2222 20 100 0 " + std::to_string(expires); }

  Flow flow;
};

class HostProbeTest : public ::testing::Test, public HostProbe {};

TEST_F(HostProbeTest, PermitAdmissionChecks) {
  const std::string t = flow.Time();
  struct Case {
    std::string line;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {Cat({"O ", t, " 1 5000000 7 1 1111 1 2222 21 100 0 5000000"}), "invalid optional padding permit"},
           {Cat({"O ", t, " 1 5000000 7 1 1111 1 2222 20 2 0 5000000"}), "invalid optional padding permit"},
           {Cat({"O ", t, " 1 5000000 7 1 1111 1 2222 20 100 1 5000000"}), "invalid optional padding permit"},
           {Cat({"O ", t, " 1 5000000 7 1 1111 1 2222 20 1143 0 5000000"}), "invalid optional padding permit"},
           {Cat({"O ", t, " 1 5000000 ", Template(4'999'999)}), "invalid optional padding permit"},
           {Cat({"O ", t, " 1 5000000 7 1 1111 2 2222 20 100 0 5000000"}),
            "optional template original no longer retained"},
           {Cat({"G ", t, " 99 5000000 100000 ", Template(5'000'000)}), "invalid finite template admission"},
           {Cat({"G ", t, " 1 -1 100000 ", Template(5'000'000)}), "invalid finite template admission"},
           {Cat({"G ", t, " 1 5000000 100 ", Template(5'000'000)}), "invalid finite probe reservation"},
           {Cat({"G ", t, " 1 5000000 100000 7 2 1111 1 2222 20 100 0 5000000"}),
            "template original no longer retained"}}) {
    HostProbe fresh;
    EXPECT_EQ(fresh.flow.bridge.Step(c.line), 2) << c.line;
    EXPECT_EQ(fresh.flow.bridge.error(), c.error) << c.line;
  }
  // The largest payload that fits: 1,142 + 38 + 20 = 1,200.
  EXPECT_EQ(flow.bridge.Ok("O " + t + " 1 5000000 7 1 1111 1 2222 20 1142 0 5000000")["nextProbeDeadlineUs"],
            5'000'000);
}

TEST_F(HostProbeTest, AnExpiredPermitIsAnEventAndRetiringTwiceReportsOnce) {
  const json& late = flow.bridge.Ok("O " + flow.Time() + " 1 " + flow.Time() + " " + Template(flow.t));
  ASSERT_EQ(late["paddingEvents"].size(), 1U);
  EXPECT_EQ(late["paddingEvents"][0]["state"], "expired");
  EXPECT_TRUE(late["nextProbeDeadlineUs"].is_null()) << "no permit installed";
  EXPECT_EQ(flow.bridge.Step("O " + flow.Time() + " 1 5000000 " + Template(5'000'000)), 2) << "ids only increase";
  EXPECT_EQ(flow.bridge.error(), "invalid optional padding permit");

  HostProbe fresh;
  Flow& f = fresh.flow;
  f.bridge.Ok("O " + f.Time() + " 2 5000000 " + Template(5'000'000));
  const json& first = f.bridge.Ok("Q " + f.Time() + " 2");
  ASSERT_EQ(first["paddingEvents"].size(), 1U);
  EXPECT_EQ(first["paddingEvents"][0]["state"], "withdrawn");
  EXPECT_TRUE(f.bridge.Ok("Q " + f.Time() + " 2")["paddingEvents"].empty());
}

TEST_F(HostProbeTest, AnImmediatePermitSendsOnePaddingPacketAndCompletesWithIt) {
  flow.bridge.Ok("OD " + flow.Time() + " 3 5000000 " + Template(5'000'000));
  const json emissions = flow.Tick();
  ASSERT_EQ(emissions.size(), 1U);
  EXPECT_EQ(emissions[0]["type"], 2);
  EXPECT_EQ(emissions[0]["optionalPermitId"], 3);
  EXPECT_EQ(emissions[0]["templateId"], 7);
  EXPECT_EQ(emissions[0]["sizeIpBytes"], 158);
  EXPECT_EQ(emissions[0]["packetId"].get<int64_t>(), -1) << "the session's own padding";
  flow.bridge.Ok(flow.StartLine(emissions[0]));
  const json& done = flow.bridge.Ok(flow.CompletionLine(emissions[0]));
  ASSERT_EQ(done["paddingEvents"].size(), 1U);
  EXPECT_EQ(done["paddingEvents"][0]["state"], "complete");
  EXPECT_TRUE(done["nextProbeDeadlineUs"].is_null());
  EXPECT_EQ(done["retainedOriginals"], 1) << "the session's padding is no original";
}

TEST_F(HostProbeTest, RetiringTheTemplatesOriginalRetiresThePermit) {
  flow.bridge.Ok("O " + flow.Time() + " 4 5000000 " + Template(5'000'000));
  const json& reply = flow.bridge.Ok("D " + flow.Time() + " 1");
  ASSERT_EQ(reply["paddingEvents"].size(), 1U);
  EXPECT_EQ(reply["paddingEvents"][0]["state"], "parent-retired");
  EXPECT_EQ(reply["retiredOriginal"], 1);
}

// The sender reckons a probe's deadline from its clock and the session stamps the admission when its thread starts it:
// on a loaded machine that can be at or after the deadline. The probe is then aborted at once, and the session, its
// pending clusters and its next probe go on.
TEST_F(HostProbeTest, AnAdmissionStartedAtOrAfterItsDeadlineIsAnAbortedProbe) {
  for (const int64_t late : {int64_t{0}, int64_t{21'000}}) {
    HostProbe fresh;
    Flow& f = fresh.flow;
    f.t += 30'000;
    const int64_t deadline = f.t - late;
    const json& reply =
        f.bridge.Ok("G " + f.Time() + " 1 " + std::to_string(deadline) + " 100000 " + Template(5'000'000));
    ASSERT_EQ(reply["probeEvents"].size(), 1U) << late;
    EXPECT_EQ(reply["probeEvents"][0]["state"], "aborted") << late;
    EXPECT_EQ(reply["probeEvents"][0]["id"], 1) << late;
    EXPECT_EQ(reply["probeActive"], false) << late;
    EXPECT_TRUE(reply["nextProbeDeadlineUs"].is_null()) << late;
    EXPECT_TRUE(f.Tick().empty()) << "a late probe sends nothing";
    // Its cluster is spent: admitting it again is the sender's fault, as for any cluster no longer pending.
    EXPECT_EQ(f.bridge.Step("G " + f.Time() + " 1 5000000 100000 " + Template(5'000'000)), 2) << late;
    EXPECT_EQ(f.bridge.error(), "invalid finite template admission") << late;
  }
}

TEST_F(HostProbeTest, AFiniteProbeRunsOnItsTemplateAndIsAbortedAtItsDeadlineWhenUnwritten) {
  const int64_t deadline = flow.t + 50'000;
  const json& admitted =
      flow.bridge.Ok("G " + flow.Time() + " 1 " + std::to_string(deadline) + " 100000 " + Template(deadline));
  EXPECT_EQ(admitted["nextProbeDeadlineUs"], deadline);
  EXPECT_EQ(admitted["probeActive"], true);
  const json emissions = flow.Tick();
  ASSERT_FALSE(emissions.empty());
  for (const json& e : emissions) {
    EXPECT_EQ(e["pacingInfo"]["probeClusterId"], 1);
    EXPECT_EQ(e["templateId"], 7);
  }
  // Nothing is written: at the deadline the probe is aborted and every
  // unstarted emission is handed back.
  flow.t = deadline;
  const json& ended = flow.bridge.Ok("Z " + flow.Time());
  ASSERT_EQ(ended["probeEvents"].size(), 1U);
  EXPECT_EQ(ended["probeEvents"][0]["state"], "aborted");
  EXPECT_EQ(ended["returnedEmissionIds"].size(), emissions.size());
  EXPECT_EQ(ended["pendingEmissions"], 0);
  EXPECT_TRUE(ended["nextProbeDeadlineUs"].is_null());
  // A write-start naming a returned emission is accepted without binding.
  const json& start = flow.bridge.Ok(flow.StartLine(emissions[0]));
  EXPECT_EQ(start["writeStartAccepted"], false);
}

// The host ticks the pacer at its next send time and writes every probe
// packet the moment it is released, as a prompt send path does: the probe
// reaches its cluster's bytes and count and is reported complete once; the
// session lets it go when nothing of it is pending. A host that ticks more
// than 10 ms behind the probe's schedule loses the cluster instead (the
// prober abandons it late) and the probe is reported aborted.
TEST_F(HostProbeTest, AFiniteProbeCompletesOnlyWhenTickedOnItsSchedule) {
  for (const int64_t lag : {int64_t{0}, int64_t{11'000}}) {
    HostProbe fresh;
    Flow& f = fresh.flow;
    const int64_t deadline = f.t + 100'000;
    f.bridge.Ok("G " + f.Time() + " 1 " + std::to_string(deadline) + " 100000 " + Template(deadline));
    std::vector<std::string> states;
    const auto events = [&states](const json& reply) {
      for (const json& event : reply["probeEvents"]) states.push_back(event["state"]);
    };
    int64_t probe_bytes = 0;
    while (f.t < deadline && states.empty()) {
      const json released = f.bridge.Ok("T " + f.Time());
      events(released);
      const json& emissions = released["emissions"];
      const int64_t next = released["nextSendTimeUs"].get<int64_t>();
      for (const json& e : emissions) {
        if (e["pacingInfo"]["probeClusterId"] == 1) probe_bytes += e["sizeIpBytes"].get<int64_t>();
        events(f.Write(e));
      }
      f.t = std::max(f.t + 1, next + lag);
    }
    if (lag == 0) {
      ASSERT_EQ(states, std::vector<std::string>{"complete"}) << probe_bytes << " probe bytes";
      // 3 Mbit/s for 15 ms, as the controller's first start-up cluster asks.
      EXPECT_GE(probe_bytes, 5'625);
      const json& after = f.bridge.Ok("Z " + f.Time());
      EXPECT_EQ(after["probeActive"], false);
      EXPECT_TRUE(after["nextProbeDeadlineUs"].is_null());
      EXPECT_EQ(after["pendingEmissions"], 0);
    } else {
      EXPECT_EQ(states, std::vector<std::string>{"aborted"}) << probe_bytes << " probe bytes";
      EXPECT_LT(probe_bytes, 5'625);
    }
  }
}

}  // namespace
}  // namespace tavric_googcc::testing
