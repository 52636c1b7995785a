// The encoder session wired to a chain's recovery owner: a loss that several
// viewers report becomes exactly one key frame, which reaches them all, even
// when the first attempt is lost inside the encoder.
#include <gtest/gtest.h>

#include <vector>

#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/policy/recovery_publication/recovery_publication.h"
#include "host/policy/recovery_publication/testing/scripted_owner.h"

namespace tavric_host::encode_vt_mac {
namespace {
namespace vt = platform::mac::videotoolbox;
namespace rp = recovery_publication;
using rp::testing::ScriptedOwner;

constexpr std::uint64_t kSource = 1;
constexpr std::uint64_t kViewers[] = {7, 8};

class RecoveryOwnerTest : public ::testing::Test {
 protected:
  void TearDown() override { vt::testing::clear_faults(); }

  // One capture: the frame takes the armed key request, if any; each key
  // output is handed to the lanes, which publish it to every viewer.
  void capture(VtH264Encoder& enc, std::uint32_t fid) {
    auto [taken, selection] = chain.owner.take_key_request(kSource);
    auto pb = testing::synthetic_frame(64, 48, static_cast<std::uint8_t>(fid));
    ASSERT_TRUE(enc.submit_with_sample_time(pb.get(), static_cast<std::int64_t>(fid) * 1000, fid, taken,
                                            std::move(selection), {}, std::nullopt, std::nullopt));
    enc.flush();
    for (auto& au : sink.take()) {
      if (au.keyframe) keys.push_back(au.fid);
      if (!au.recovery) continue;
      au.recovery->output_with_native_custody(au.keyframe, true);
      for (const auto viewer : kViewers) {
        rp::PublicationReport report;
        report.wire_seq = au.fid;
        report.viewer = viewer;
        report.source = kSource;
        report.epoch = 1;
        report.fid = au.fid;
        chain.owner.published(report);
      }
    }
  }

  ScriptedOwner chain;
  testing::Collector sink;
  std::vector<std::uint32_t> keys;
};

TEST_F(RecoveryOwnerTest, AnInjectedLossGivesEveryWaitingViewerExactlyOneKeyFrame) {
  vt::testing::Faults faults;
  faults.drop_at_submit.insert(3);  // the first recovery attempt never leaves the encoder
  vt::testing::set_faults(faults);
  auto made = VtH264Encoder::new_full(false, 64, 48, 1'000'000, 60, std::nullopt, 6000, std::nullopt, false,
                                      sink.sink(), nullptr);
  ASSERT_TRUE(made);
  auto& enc = **made;
  for (const auto viewer : kViewers) chain.viewer_decoded(viewer, 1, kSource, 1, 2);
  for (std::uint32_t fid = 1; fid <= 3; ++fid) capture(enc, fid);
  keys.clear();

  // Both viewers lose frame 3: the first report opens a full recovery, the
  // second is answered by it.
  const auto loss = [](std::uint64_t viewer) { return ScriptedOwner::loss(viewer, 1, kSource, 1, 2, 3); };
  EXPECT_EQ(chain.request(kSource, rp::KeyframeReason::ClientRequest, loss(7)).kind, rp::Decision::Kind::Full);
  EXPECT_EQ(chain.request(kSource, rp::KeyframeReason::ClientRequest, loss(8)),
            rp::Decision::refuse("full-key-pending"));

  capture(enc, 4);  // dropped at submit: the claim asks for another capture
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(chain.owner.needs_capture());
  for (std::uint32_t fid = 5; fid <= 8; ++fid) capture(enc, fid);

  EXPECT_EQ(keys, std::vector<std::uint32_t>{5});
  const auto view = chain.owner.view();
  EXPECT_FALSE(view.current);
  ASSERT_TRUE(view.last_published);
  EXPECT_EQ(view.last_published->recovery_fid, 5u);
  EXPECT_EQ(view.reference_floor, 5u);
  EXPECT_FALSE(chain.owner.needs_capture());
}

}  // namespace
}  // namespace tavric_host::encode_vt_mac
