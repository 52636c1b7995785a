/*
 * Checks how the base encoder and each capture chain come to use HEVC, first from the viewers
 * alone and then with the chain inputs weighed in. The registry tests build a Fixture, whose
 * registry keeps reading the ScriptedInputs that a test may change between calls. A registration
 * or removal moves the codec generation when the answer differs from the built cell, so the
 * expected numbers depend on the order of the calls. The last test adds a second thread to check
 * that a registration wakes a waiter.
 */
#include "host/policy/adaptive/hevc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tavric_host::adaptive {
namespace {

TEST(HevcSwitch, OffOnlyForExactlyZero) {
  struct Case {
    const char* value;
    bool on;
  };
  // The whole string is compared. "00" and " 0" stay on because the value is neither read as a
  // number nor trimmed, and the lone 0xFF byte shows that text which is not valid UTF-8 counts as
  // on too.
  const Case cases[] = {{nullptr, true}, {"", true},  {"0", false}, {"00", true},
                        {"false", true}, {"1", true}, {" 0", true}, {"\xff", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(hevc_switch_from(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

// Chain inputs answered from plain fields. Left at their defaults they give no pin, no native
// policy and undecided ladders, so the viewers decide for every chain.
class ScriptedInputs : public ChainCodecInputs {
 public:
  std::optional<bool> pin;
  std::optional<PrimaryCodec> native;
  std::uint32_t revision = 0;
  bool ceiling = false;
  HevcDecision primary = HevcDecision::Undecided;
  HevcDecision secondary = HevcDecision::Undecided;
  std::uint32_t ladder_gen = 0;

  std::optional<bool> pin_names_hevc() override { return pin; }
  std::optional<PrimaryCodec> native_primary_codec() override { return native; }
  std::uint32_t native_policy_revision() override { return revision; }
  bool native_primary_ceiling() override { return ceiling; }
  // Sid 0 is the primary chain; any other sid gets the secondary decision.
  HevcDecision ladder_hevc_ok(std::uint32_t sid) override { return sid == 0 ? primary : secondary; }
  std::uint32_t ladder_codec_gen(std::uint32_t) override { return ladder_gen; }
};

struct Fixture {
  explicit Fixture(bool enabled = true) : registry(enabled, inputs) {}
  // Must stay declared above the registry: members are initialized in declaration order, and the
  // registry's constructor argument reads this pointer.
  std::shared_ptr<ScriptedInputs> inputs = std::make_shared<ScriptedInputs>();
  HevcRegistry registry;
};

// Long enough that only a wait that missed its wake-up reaches it.
constexpr std::chrono::milliseconds kLong = std::chrono::minutes(2);

std::chrono::steady_clock::duration waited(HevcRegistry& registry, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  registry.wait_for_first_caps(timeout);
  return std::chrono::steady_clock::now() - start;
}

TEST(HevcRegistry, EveryViewerMustSupportHevc) {
  Fixture f;
  EXPECT_FALSE(f.registry.base_wants_hevc());  // nobody yet
  const auto a = f.registry.register_viewer(true);
  EXPECT_EQ(a, 1u);
  EXPECT_TRUE(f.registry.base_wants_hevc());
  EXPECT_EQ(f.registry.codec_generation(), 1u);  // wants HEVC, built H.264
  const auto b = f.registry.register_viewer(false);
  EXPECT_EQ(b, 2u);
  EXPECT_FALSE(f.registry.base_wants_hevc());
  EXPECT_EQ(f.registry.codec_generation(), 1u);  // back in line with what is built
  EXPECT_TRUE(f.registry.deregister_viewer(b));
  EXPECT_EQ(f.registry.codec_generation(), 2u);
  EXPECT_TRUE(f.registry.deregister_viewer(999));  // unknown: no error, answer unchanged
  EXPECT_EQ(f.registry.codec_generation(), 3u);    // still differs from what is built
  // With the built cell now at HEVC, removing the last viewer turns the answer to no and moves the
  // generation, since an empty registry never wants HEVC.
  f.registry.note_built(true);
  EXPECT_FALSE(f.registry.deregister_viewer(a));
  EXPECT_EQ(f.registry.codec_generation(), 4u);
  EXPECT_EQ(f.registry.register_viewer(true), 3u);  // ids are never reused
}

TEST(HevcRegistry, SwitchOffKeepsCountingButNeverWantsHevc) {
  Fixture f(false);
  EXPECT_EQ(f.registry.register_viewer(true), 1u);
  EXPECT_EQ(f.registry.register_viewer(true), 2u);
  EXPECT_FALSE(f.registry.base_wants_hevc());
  EXPECT_EQ(f.registry.codec_generation(), 0u);
  EXPECT_LT(waited(f.registry, kLong), kLong) << "HEVC off: returns at once";
}

TEST(HevcRegistry, ChainWantsHevc) {
  struct Case {
    const char* name;
    std::uint32_t sid;
    std::optional<bool> pin;
    std::optional<PrimaryCodec> native;
    bool ceiling;
    HevcDecision ladder;
    bool viewers_hevc;
    bool wants;
  };
  using D = HevcDecision;
  // The rows fix the order of precedence for sid 0: the pin, then the native policy, then the
  // ladder, then the viewers. A published ceiling lets a ladder that says no overrule native HEVC,
  // while an undecided ladder leaves it standing. Other sids start at the ladder.
  const Case cases[] = {
      {"pin names HEVC", 0, true, PrimaryCodec::Other, false, D::No, false, true},
      {"pin names another codec", 0, false, PrimaryCodec::Hevc, false, D::Yes, true, false},
      {"native AV1 beats the viewers", 0, std::nullopt, PrimaryCodec::Other, false, D::Yes, true, false},
      {"native HEVC", 0, std::nullopt, PrimaryCodec::Hevc, false, D::No, false, true},
      {"native HEVC under a ceiling that says no", 0, std::nullopt, PrimaryCodec::Hevc, true, D::No, true, false},
      {"native HEVC under a ceiling undecided", 0, std::nullopt, PrimaryCodec::Hevc, true, D::Undecided, false, true},
      {"no native policy, ladder no", 0, std::nullopt, std::nullopt, false, D::No, true, false},
      {"no native policy, undecided follows viewers", 0, std::nullopt, std::nullopt, false, D::Undecided, true, true},
      {"secondary ignores pin and native policy", 1, true, PrimaryCodec::Hevc, false, D::No, true, false},
      {"secondary decided: viewers do not matter", 1, std::nullopt, std::nullopt, false, D::Yes, false, true},
      {"secondary undecided follows viewers", 1, std::nullopt, std::nullopt, false, D::Undecided, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each row, so the single viewer registered below is the whole viewer
    // answer.
    Fixture f;
    f.inputs->pin = c.pin;
    f.inputs->native = c.native;
    f.inputs->ceiling = c.ceiling;
    (c.sid == 0 ? f.inputs->primary : f.inputs->secondary) = c.ladder;
    f.registry.register_viewer(c.viewers_hevc);
    EXPECT_EQ(f.registry.chain_wants_hevc(c.sid), c.wants);
  }
}

TEST(HevcRegistry, CodecGenerationMovesWithEveryInput) {
  Fixture f;
  f.inputs->ladder_gen = 40;
  f.registry.register_viewer(true);  // gen 1, primary undecided: wants HEVC
  EXPECT_EQ(f.registry.chain_codec_gen(1), 1u);
  // The primary chain's value holds a sum shifted left by one, with the chain's HEVC answer in the
  // low bit. Generation 1 plus revision 0 gives 3 here; with revision 3 the sum is 4 and the value
  // 9.
  EXPECT_EQ(f.registry.chain_codec_gen(0), (1u << 1) | 1u);
  f.inputs->revision = 3;
  EXPECT_EQ(f.registry.chain_codec_gen(0), (4u << 1) | 1u);
  f.inputs->primary = HevcDecision::No;  // decided: the ladder's generation
  // The ladder's 40 replaces the registry's 1, so the sum is 40 + 3 = 43. The low bit is clear
  // because the ladder says no, giving 86.
  EXPECT_EQ(f.registry.chain_codec_gen(0), 43u << 1);
  f.inputs->secondary = HevcDecision::Yes;
  // A secondary chain adds neither the policy revision nor the answer bit: 40, although the
  // revision is still 3.
  EXPECT_EQ(f.registry.chain_codec_gen(1), 40u);
  f.inputs->ladder_gen = 0xFFFFFFFF;  // wraps
  f.inputs->revision = 1;
  // 0xFFFFFFFF + 1 wraps to 0 in 32 bits, and the answer bit is still clear.
  EXPECT_EQ(f.registry.chain_codec_gen(0), 0u);
}

TEST(HevcRegistry, WaitForFirstCaps) {
  Fixture f;
  // Nobody yet: the wait lasts its whole timeout, however short.
  EXPECT_GE(waited(f.registry, std::chrono::milliseconds(20)), std::chrono::milliseconds(20));
  // A waiter returns once a viewer arrives, and finds it registered, in
  // whichever order the two threads run.
  std::chrono::steady_clock::duration waiter_waited{};
  bool waiter_saw_viewer = false;
  // If the registration below runs first, the wait must notice the viewer already there, as no
  // further wake-up comes.
  std::thread waiter([&] {
    waiter_waited = waited(f.registry, kLong);
    waiter_saw_viewer = f.registry.base_wants_hevc();
  });
  f.registry.register_viewer(true);
  // The join orders the waiter's writes to both locals before the reads below.
  waiter.join();
  EXPECT_TRUE(waiter_saw_viewer) << "returned before a viewer was registered";
  EXPECT_LT(waiter_waited, kLong) << "registration did not wake the waiter";
  EXPECT_LT(waited(f.registry, kLong), kLong) << "a viewer is already there";
}

}  // namespace
}  // namespace tavric_host::adaptive
