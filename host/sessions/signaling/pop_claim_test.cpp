/*
 * Tests the claim from the raw frame up to admission, over in-memory lanes and a runtime with
 * virtual time, so deadlines can be compared exactly. The frame tests write bytes on the viewer's
 * end and call read_pop_frame alone. The lane tests run claim_over_lane through claim_once, and
 * the channel tests run open_read_claim through open_claim_once, which also plays the carrier
 * opening, closing or giving up the channel. Real signatures come from the openssl tool, and the
 * tests that need it are skipped without it. The last test sends its frames to the host's
 * authorisation state instead of the capability table.
 */
#include "host/sessions/signaling/pop_claim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/media/carrier/control_slot.h"
#include "host/media/carrier/testing/memory_carrier.h"
#include "host/sessions/signaling/testing/claim_frame.h"
#include "host/web/authz_state/testing/remote_viewer.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/ecdsa_p256.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
using carrier::LanePriority;
using carrier::testing::MemoryCarrier;
using carrier::testing::MemoryUniReader;
using carrier::testing::MemoryUniWriter;
using namespace std::chrono_literals;
using testing::claim_frame;

// A big-endian length prefix with no body behind it: 65537 gives the bytes 0, 1, 0, 1.
std::vector<std::uint8_t> length_only(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// A 32-byte coordinate in base64url (43 symbols).
std::string coord() { return platform::crypto::base64url_encode(std::vector<std::uint8_t>(32, 7)); }
// Has the length of a raw signature (64 bytes, 86 symbols) but signs nothing, so it serves only
// tests that stop before the proof is verified.
std::string good_sig() { return platform::crypto::base64url_encode(std::vector<std::uint8_t>(64, 9)); }

// jwk_extra goes in front of "x" as it stands, so it must be empty or end with a comma.
std::string body_of(std::string_view jwk_extra, std::string_view sig) {
  return R"({"jwk":{)" + std::string(jwk_extra) + R"("x":")" + coord() + R"(","y":")" + coord() + R"("},"sig":")" +
         std::string(sig) + R"("})";
}

// Both ends of one control lane: what goes into viewer_writer comes out of host_reader. A test
// holds the viewer's halves here while it moves the host's halves into the claim.
struct Lane {
  MemoryUniWriter host_writer;
  MemoryUniReader host_reader;
  MemoryUniWriter viewer_writer;
  MemoryUniReader viewer_reader;
};

// The viewer opens first, so that the host's accept has a lane to take.
rt::Task<Lane> open_lane(const MemoryCarrier& carrier) {
  auto viewer = carrier.viewer_open_bi(LanePriority::Control);
  auto host = co_await carrier.accept_bi(LanePriority::Control);
  co_return Lane{std::move(host->first), std::move(host->second), std::move(viewer.first), std::move(viewer.second)};
}

// One byte stream from the viewer and what read_pop_frame must make of it.
struct ReadCase {
  std::string name;
  std::vector<std::vector<std::uint8_t>> chunks;  // written one by one, then the viewer ends the stream
  std::string error;                              // empty: a claim comes out
};

TEST(PopFrameRead, LengthsBodiesAndSignatureForms) {
  // The body is padded with spaces to exactly 65536 bytes, which tests that the limit is inclusive
  // and that trailing white space passes the parser's end check.
  std::string full = body_of("", good_sig());
  full.resize(kPopFrameMax, ' ');  // white space may follow the value
  std::vector<std::uint8_t> whole = claim_frame(body_of("", good_sig()));
  // The cases that refuse a length send no body, since the length is checked before any body is
  // awaited. In the mid-frame case 2 of the 40 announced bytes arrive before the end. "AB" is
  // refused as non-canonical: its 12 bits hold one byte and 4 spare bits, and "B" (000001) leaves
  // one of the spare bits set. "AA" leaves them zero, so the case with "sig" twice can fail only
  // on the duplicate.
  const std::vector<ReadCase> cases = {
      {"object form", {claim_frame(body_of("", good_sig()))}, ""},
      {"full JWK with extra members",
       {claim_frame(body_of(R"("kty":"EC","crv":"P-256","alg":"ES256",)", good_sig()))},
       ""},
      {"array form", {claim_frame(R"([[")" + coord() + R"(",")" + coord() + R"("],")" + good_sig() + R"("])")}, ""},
      {"largest length", {claim_frame(full)}, ""},
      {"split across many writes",
       {{whole.begin(), whole.begin() + 2}, {whole.begin() + 2, whole.begin() + 9}, {whole.begin() + 9, whole.end()}},
       ""},
      {"length zero", {length_only(0)}, "pop frame length 0 out of range"},
      {"length one past the limit", {length_only(65537)}, "pop frame length 65537 out of range"},
      {"closed before length", {{0, 0}}, std::string(kPopClosedBeforeLength)},
      {"nothing at all", {}, std::string(kPopClosedBeforeLength)},
      {"closed mid-frame", {length_only(40), {'{', '"'}}, std::string(kPopClosedMidFrame)},
      {"padded signature", {claim_frame(body_of("", good_sig() + "="))}, std::string(kPopSigNotBase64url)},
      {"standard alphabet plus", {claim_frame(body_of("", "ab+d"))}, std::string(kPopSigNotBase64url)},
      {"standard alphabet slash", {claim_frame(body_of("", "ab/d"))}, std::string(kPopSigNotBase64url)},
      {"non-canonical last symbol", {claim_frame(body_of("", "AB"))}, std::string(kPopSigNotBase64url)},
      {"missing sig", {claim_frame(R"({"jwk":{"x":"a","y":"b"}})")}, "pop frame parse: missing field `sig`"},
      {"sig twice",
       {claim_frame(R"({"jwk":{"x":"a","y":"b"},"sig":"AA","sig":"AA"})")},
       "pop frame parse: duplicate field `sig`"},
      {"jwk of the wrong type", {claim_frame(R"({"jwk":5,"sig":"AA"})")}, "struct PopFrameJwk"},
      {"body not an object", {claim_frame(R"("text")")}, "struct PopFrame"},
      {"something after the value", {claim_frame(body_of("", good_sig()) + " x")}, "pop frame parse: "},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    // The closure is a temporary that lives until the end of this whole expression, and block_on
    // finishes the coroutine within it, so the captures by reference stay valid.
    auto got = runtime.block_on([&]() -> rt::Task<std::expected<authz::PopClaim, ClaimError>> {
      MemoryCarrier carrier;
      Lane lane = co_await open_lane(carrier);
      // Each chunk is a write of its own, so the split case makes the reader gather its 4-byte
      // prefix from more than one read.
      for (const auto& chunk : c.chunks) (void)co_await lane.viewer_writer.write(chunk);
      (void)co_await lane.viewer_writer.shutdown();
      // The lane is still held here, so the stream ends for the host through the shutdown above
      // and not through a dropped writer.
      co_return co_await read_pop_frame(lane.host_reader);
    }());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(got->x, coord());
      // 64 is the decoded size: the claim carries raw bytes, while x is compared as text because
      // it is passed on undecoded.
      EXPECT_EQ(got->signature.size(), 64U);
    } else {
      ASSERT_FALSE(got.has_value());
      // Looks for a part of the text, since some cases give only the fixed piece of a longer
      // message from the JSON reader.
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
    }
  }
}

// The reader is handed on to the control loop after a claim, so a byte taken too many here would
// be lost to the session.
TEST(PopFrameRead, BytesAfterTheFrameStayForTheControlLoop) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    MemoryCarrier carrier;
    Lane lane = co_await open_lane(carrier);
    std::vector<std::uint8_t> bytes = claim_frame(body_of("", good_sig()));
    // A small control frame of the same shape: length 2, then the body {}.
    const std::vector<std::uint8_t> control = {0, 0, 0, 2, '{', '}'};
    // Frame and control bytes go out in one write, so they can be waiting together when the host
    // reads. A read larger than the frame would swallow some of them.
    bytes.insert(bytes.end(), control.begin(), control.end());
    (void)co_await lane.viewer_writer.write(bytes);
    (void)co_await lane.viewer_writer.shutdown();
    auto claim = co_await read_pop_frame(lane.host_reader);
    EXPECT_TRUE(claim.has_value());
    // The viewer has shut its end down, so this read comes to an end and must return exactly the
    // six control bytes.
    auto rest = co_await lane.host_reader.read_to_end();
    EXPECT_EQ(rest.value(), control);
  }());
}

// Opened at 100 s, the window ends at 108 s. That beats an overall deadline of 130 s but loses to
// one of 105 s.
TEST(PopReadDeadline, EightSecondsOrTheOverallDeadline) {
  const rt::Instant opened{std::chrono::seconds(100)};
  EXPECT_EQ(pop_read_deadline(opened, opened + 30s), opened + 8s);
  EXPECT_EQ(pop_read_deadline(opened, opened + 5s), opened + 5s);
}

// A viewer key made by the openssl tool, and signatures it makes.
class OpensslViewerKey {
 public:
  // Makes a new P-256 key pair for each object, so two objects stand for two different viewers.
  // The private key stays in a file for sign, and only the public coordinates are read back.
  OpensslViewerKey() : dir_("tavric-pop") {
    key_ = (dir_.path() / "viewer.pem").string();
    run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key_});
    run({"openssl", "pkey", "-in", key_, "-pubout", "-outform", "DER", "-out", (dir_.path() / "pub.der").string()});
    std::string spki = dir_.read("pub.der");
    auto pub = platform::crypto::EcdsaP256PublicKey::from_spki_der(platform::crypto::as_bytes(spki)).value();
    auto point = pub.uncompressed().value();
    // An uncompressed point is 65 bytes: one format byte, then 32 bytes of x from offset 1 and 32
    // bytes of y from offset 33.
    x_ = platform::crypto::base64url_encode(std::span(point).subspan(1, 32));
    y_ = platform::crypto::base64url_encode(std::span(point).subspan(33, 32));
  }

  // Raw r||s over SHA-256(message), in base64url.
  std::string sign(std::string_view message) {
    // The message and signature files have fixed names, so each call replaces those of the call
    // before; the result is returned as a string and does not depend on them.
    std::string msg = dir_.write("msg.bin", message);
    std::string sig = (dir_.path() / "sig.der").string();
    run({"openssl", "dgst", "-sha256", "-sign", key_, "-out", sig, msg});
    std::string der = dir_.read("sig.der");
    // openssl writes the signature as DER, whose integers vary in length, while the frame carries
    // r and s at a fixed 32 bytes each.
    auto raw = platform::crypto::ecdsa_p256_der_to_raw(platform::crypto::as_bytes(der)).value();
    return platform::crypto::base64url_encode(raw);
  }

  const std::string& x() const { return x_; }
  const std::string& y() const { return y_; }
  // The signature is a parameter, so a test can pair this key with a signature over some other
  // message. The "kty" and "crv" members are extras that the parser ignores.
  std::string frame_body(std::string_view sig) const {
    return R"({"jwk":{"kty":"EC","crv":"P-256","x":")" + x_ + R"(","y":")" + y_ + R"("},"sig":")" + std::string(sig) +
           R"("})";
  }

 private:
  // ASSERT_EQ returns from the function it stands in and so needs one that returns void; neither
  // the constructor nor sign could hold it.
  static void run(const std::vector<std::string>& argv) {
    auto r = test_support::run_command(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  test_support::ScratchDir dir_;
  std::string key_;
  std::string x_;
  std::string y_;
};

// The same bytes are bound to the capability in authz_bound_to and signed by the viewer. A
// signature over any other text does not verify.
constexpr std::string_view kTranscript = "tavric pop v1|capability cap-1|challenge 6f1c2a";

// An authorisation state offering "cap-1", bound to `viewer`'s key over kTranscript.
std::shared_ptr<authz::AuthzState> authz_bound_to(const OpensslViewerKey& viewer) {
  auto authz = authz::AuthzState::create();
  // The binding holds the thumbprint of the key and not the key, which is why the frame has to
  // carry x and y. A frame with another key fails on the thumbprint (PopKeyMismatch); the right
  // key with a signature over another text fails later (PopVerifyFailed).
  authz->offer_capability(
      {.id = "cap-1",
       .pop = authz::PopBinding{authz::ec_jwk_thumbprint(viewer.x(), viewer.y()),
                                std::vector<std::uint8_t>(kTranscript.begin(), kTranscript.end())}});
  return authz;
}

using ClaimResult = std::expected<authz::SessionHandle, ClaimError>;

// Runs one claim over a fresh lane: the viewer writes `bytes` (nothing when
// empty, and then stays silent), the host claims before `read_deadline`.
ClaimResult claim_once(authz::AuthzState& authz, authz::QuarantineReservation& reservation,
                       std::vector<std::uint8_t> bytes, rt::Duration read_window, rt::Duration* elapsed = nullptr) {
  // Time is virtual, so an 8 s silence costs no real wait and the elapsed time can be compared for
  // equality.
  rt::Runtime runtime = rt::Runtime::virtual_time();
  return runtime.block_on([&]() -> rt::Task<ClaimResult> {
    MemoryCarrier carrier;
    Lane lane = co_await open_lane(carrier);
    // The viewer's end is never shut down here. A shutdown would give one of the "control lane
    // closed" texts, whereas these runs are to end in an admission, a refusal or the deadline.
    if (!bytes.empty()) (void)co_await lane.viewer_writer.write(bytes);
    rt::Instant start = rt::now();
    // Only the host's halves move into the claim; the viewer's halves stay in lane, alive until
    // the coroutine returns.
    auto claimed = co_await claim_over_lane(start + read_window, authz, reservation, std::move(lane.host_writer),
                                            std::move(lane.host_reader));
    // Taken before the result is looked at, so a failed claim reports its time too.
    if (elapsed) *elapsed = rt::now() - start;
    if (!claimed) co_return std::unexpected(claimed.error());
    co_return claimed->session;
  }());
}

// All blocks share one authorisation state and one capability. The refusals come first, because
// they must leave the capability usable, and the admission and its replay follow.
TEST(PopClaimOverLane, OpensslSignedFrameAdmitsAndEachFaultEndsTheClaim) {
  if (!test_support::tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  OpensslViewerKey viewer;
  OpensslViewerKey stranger;
  auto authz = authz_bound_to(viewer);
  // Signed once and sent twice, so the replay below repeats the admitted frame byte for byte.
  const std::string good = viewer.frame_body(viewer.sign(kTranscript));

  {  // A wrong signature: made by the right key over another challenge.
    auto reservation = authz->reserve("cap-1").value();
    auto got = claim_once(*authz, reservation, claim_frame(viewer.frame_body(viewer.sign("another challenge"))), 8s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "PoP claim rejected: Connect(PopVerifyFailed)");
    // A refusal does not consume the reservation; it is dropped at the end of the block, and the
    // next block reserves the same capability again.
    EXPECT_FALSE(reservation.consumed());
  }
  {  // Another key than the one the capability was bound to.
    auto reservation = authz->reserve("cap-1").value();
    auto got = claim_once(*authz, reservation, claim_frame(stranger.frame_body(stranger.sign(kTranscript))), 8s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "PoP claim rejected: Connect(PopKeyMismatch)");
  }
  EXPECT_EQ(authz->quarantined(), 0U) << "a dropped reservation frees its quarantine slot";

  // Declared outside the block, so that the replay can check that this session is still live.
  authz::SessionHandle admitted;
  {  // The genuine frame verifies and admits.
    auto reservation = authz->reserve("cap-1").value();
    // The slot is held from the reservation on and is given back by the admission, even though the
    // reservation object is still alive then.
    EXPECT_EQ(authz->quarantined(), 1U);
    auto got = claim_once(*authz, reservation, claim_frame(good), 8s);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    admitted = *got;
    EXPECT_TRUE(reservation.consumed());
    EXPECT_EQ(authz->quarantined(), 0U);
    EXPECT_TRUE(authz->is_live(admitted));
  }
  {  // The same signed challenge replayed on a new session.
    // The spent capability can still be reserved in this state; it is the admission that refuses
    // it.
    auto reservation = authz->reserve("cap-1").value();
    auto got = claim_once(*authz, reservation, claim_frame(good), 8s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "PoP claim rejected: Connect(AlreadyClaimed)");
    EXPECT_TRUE(authz->is_live(admitted)) << "a replay leaves the admitted session alone";
  }
}

// The step between the frame and its admission sees the key the frame
// names before anything is claimed, and only once the frame's proof has
// verified: a frame its key did not sign, or one naming another key, runs no
// step (the step may end the key's viewer's old session), nor does a frame
// that does not read.
TEST(PopClaimOverLane, TheStepBeforeAdmissionRunsOnlyForAProvenKey) {
  if (!test_support::tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  OpensslViewerKey viewer;
  OpensslViewerKey stranger;
  auto authz = authz_bound_to(viewer);
  // stepped also says whether the claim is admitted, since in these cases the step and the
  // admission go together.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool stepped;
    std::string refusal;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"a frame its key did not sign", claim_frame(viewer.frame_body(viewer.sign("another challenge"))), false,
       "PoP claim rejected: Connect(PopVerifyFailed)"},
      {"another key's frame, signed by it", claim_frame(stranger.frame_body(stranger.sign(kTranscript))), false,
       "PoP claim rejected: Connect(PopKeyMismatch)"},
      {"a frame that does not read", claim_frame("{\"jwk\":1}"), false, ""},
      // Last: it spends the capability.
      {"a signed frame", claim_frame(viewer.frame_body(viewer.sign(kTranscript))), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reservation = authz->reserve("cap-1").value();
    std::vector<std::string> seen;
    // Starts as true, so the check below passes only if the step itself ran and stored false.
    bool consumed_when_stepped = true;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    // Only the refusal text leaves the coroutine; the returned lane halves are dropped inside it.
    const auto claimed = runtime.block_on([&]() -> rt::Task<std::expected<void, std::string>> {
      MemoryCarrier carrier;
      Lane lane = co_await open_lane(carrier);
      (void)co_await lane.viewer_writer.write(c.bytes);
      // Having a type other than NoStep is what makes claim_before call verify_claim ahead of the
      // admission. The lambda captures locals of the test by reference, and they outlive the
      // block_on call.
      auto before = [&](const authz::PopClaim& claim) -> rt::Task<void> {
        seen.push_back(authz::ec_jwk_thumbprint(claim.x, claim.y));
        consumed_when_stepped = reservation.consumed();
        co_return;
      };
      auto got = co_await claim_over_lane(rt::now() + 8s, *authz, reservation, std::move(lane.host_writer),
                                          std::move(lane.host_reader), before);
      if (!got) co_return std::unexpected(got.error().text);
      co_return std::expected<void, std::string>{};
    }());
    EXPECT_EQ(claimed.has_value(), c.stepped) << "only the proven frame is admitted";
    // The frame that does not read has no refusal text in its case: that it fails and runs no step
    // is enough here.
    if (!claimed && !c.refusal.empty()) EXPECT_EQ(claimed.error(), c.refusal);
    EXPECT_EQ(seen.size(), c.stepped ? 1U : 0U);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0], authz::ec_jwk_thumbprint(viewer.x(), viewer.y()));
      EXPECT_FALSE(consumed_when_stepped) << "the step runs before the claim is admitted";
    }
  }
}

// The deadline covers the whole frame and not each read, so a viewer that sends a part and then
// stalls gains no time.
TEST(PopClaimOverLane, SilenceEndsTheClaimAtTheReadDeadline) {
  auto authz = authz::AuthzState::create();
  // The binding is a dummy. No case completes a frame, so no proof is ever compared with it and
  // the test needs no openssl.
  authz->offer_capability({.id = "cap-1", .pop = authz::PopBinding{"thumb", {1, 2, 3}}});
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    rt::Duration window;
  };
  // The second case announces 40 body bytes and sends one, so the host waits for the other 39. In
  // the third case 5 s of the 30 s are left, which is shorter than the usual 8 s window.
  const std::vector<Case> cases = {
      {"silent after opening", {}, 8s},
      {"half a frame, then silent", {0, 0, 0, 40, '{'}, 8s},
      {"lane opened 25 s into a 30 s quarantine", {}, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reservation = authz->reserve("cap-1").value();
    rt::Duration elapsed{};
    auto got = claim_once(*authz, reservation, c.bytes, c.window, &elapsed);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, kPopDeadlineElapsed);
    EXPECT_EQ(elapsed, c.window);
    EXPECT_FALSE(reservation.consumed());
  }
}

// The frame is a good one, so the stop is the only reason left for the refusal.
TEST(PopClaimOverLane, StoppedStateAndStaleReservationAdmitNothing) {
  if (!test_support::tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  OpensslViewerKey viewer;
  auto authz = authz_bound_to(viewer);
  // The reservation must be made before the stop, since a stopped state reserves nothing, as the
  // last line of the test checks.
  auto reservation = authz->reserve("cap-1").value();
  authz->stop();
  auto got = claim_once(*authz, reservation, claim_frame(viewer.frame_body(viewer.sign(kTranscript))), 8s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "PoP claim rejected: Stopped");
  EXPECT_FALSE(authz->reserve("cap-1").has_value());
}

// The claim over a carrier that hands its control channel over once it
// opens. The test plays the carrier's open handler and the viewer.
using Slot = carrier::ControlSlot<MemoryUniWriter, MemoryUniReader>;
using OpenedClaim = std::expected<LaneClaim<MemoryUniWriter, MemoryUniReader>, ClaimError>;

// What the carrier and the viewer do in one run, with durations counted from its start. Fields
// left out keep their defaults, so an empty script is a channel that never opens.
struct ViewerScript {
  std::optional<rt::Duration> opens_at;   // the control channel opens (none: never)
  std::optional<rt::Duration> closes_at;  // the peer connection reports closed (none: never)
  bool sender_dropped = false;            // the carrier gives up the channel without opening it
  std::vector<std::uint8_t> bytes;        // what the viewer writes once it is open, then stays
  rt::Duration overall = 30s;             // the quarantine's overall deadline
  std::size_t rest_len = 0;               // bytes to read from the returned reader after a claim
};

// at is when the claim itself ended, without the later read of rest.
struct OpenedRun {
  OpenedClaim claim;
  rt::Duration at{};                              // when the claim ended
  std::optional<std::vector<std::uint8_t>> rest;  // what the returned reader still holds
};

// Plays one script against open_read_claim, bounded by the overall deadline as a caller would do
// it.
OpenedRun open_claim_once(authz::AuthzState& authz, authz::QuarantineReservation& reservation,
                          const ViewerScript& script) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  return runtime.block_on([&]() -> rt::Task<OpenedRun> {
    const rt::Instant start = rt::now();
    MemoryCarrier carrier;
    rt::CancellationToken pc_closed;
    // The claim waits on slot until the opened channel is sent through deliver or pc_closed is
    // cancelled. If no branch below touches deliver, it lives until the run ends and the wait goes
    // on.
    auto [slot, deliver] = Slot::claim_gated(pc_closed);
    // Owned outside the spawned task, whose locals are gone once it returns. Without this the
    // viewer's writer would go with them, and the silent cases would no longer be silent.
    auto viewer = std::make_shared<std::optional<MemoryUniWriter>>();
    if (script.sender_dropped) {
      // The sender moves into a local that dies with this branch, so it is dropped without having
      // sent anything.
      auto dropped = std::move(deliver);
    } else if (script.opens_at) {
      // The lambda captures nothing and takes its data as parameters: the closure is gone after
      // this statement, while parameters live in the coroutine's own frame. The carrier goes by
      // reference and is owned by the surrounding coroutine.
      rt::spawn([](const MemoryCarrier& c, rt::oneshot::Sender<Slot::Opened> tx, rt::Instant at,
                   std::shared_ptr<std::optional<MemoryUniWriter>> keep,
                   std::vector<std::uint8_t> bytes) -> rt::Task<void> {
        co_await rt::sleep_until(at);
        Lane lane = co_await open_lane(c);
        // The time stored here is opened_at, from which the 8 s window counts. The channel is
        // handed over before the viewer writes, so the claim may already be reading when the bytes
        // come.
        Slot::Opened opened{std::move(lane.host_writer), std::move(lane.host_reader), rt::now()};
        (void)tx.send(std::move(opened));
        if (!bytes.empty()) (void)co_await lane.viewer_writer.write(bytes);
        keep->emplace(std::move(lane.viewer_writer));  // the viewer stays, silent
      }(carrier, std::move(deliver), start + *script.opens_at, viewer, script.bytes))
          .detach();
    }
    if (script.closes_at) {
      rt::spawn([](rt::CancellationToken closed, rt::Instant at) -> rt::Task<void> {
        co_await rt::sleep_until(at);
        closed.cancel();
      }(pc_closed, start + *script.closes_at))
          .detach();
    }
    // The caller bounds the whole claim by the overall deadline as well.
    auto claim = open_read_claim(start + script.overall, authz, reservation, slot);
    auto bounded = co_await rt::timeout_at(start + script.overall, std::move(claim));
    // An empty outer result means that the caller's time-out fired. It gets a text of its own, so
    // a case can tell it from the claim's own deadline.
    OpenedRun run{bounded ? std::move(*bounded) : OpenedClaim(std::unexpected(ClaimError{"caller's time-out"})),
                  rt::now() - start, std::nullopt};
    // The viewer keeps its end open, so reading to the end would never finish; the script says how
    // many bytes to expect.
    if (run.claim && script.rest_len > 0) {
      auto rest = co_await run.claim->reader.read_exact(script.rest_len);
      if (rest) run.rest = std::move(*rest);
    }
    co_return run;
  }());
}

TEST(OpenReadClaim, OpensslSignedFrameOnTheOpenedChannelAdmits) {
  if (!test_support::tool_available("openssl")) GTEST_SKIP() << "openssl is not installed";
  OpensslViewerKey viewer;
  auto authz = authz_bound_to(viewer);
  const std::vector<std::uint8_t> control = {0, 0, 0, 2, '{', '}'};
  {  // Signed over another challenge: refused, the channel halves dropped.
    auto reservation = authz->reserve("cap-1").value();
    // The viewer opens the channel at 2 s and signs with the right key over the wrong text. The
    // reservation is dropped with this block, and the capability can be reserved again below.
    auto run =
        open_claim_once(*authz, reservation,
                        {.opens_at = 2s, .bytes = claim_frame(viewer.frame_body(viewer.sign("another challenge")))});
    ASSERT_FALSE(run.claim.has_value());
    EXPECT_EQ(run.claim.error().text, "PoP claim rejected: Connect(PopVerifyFailed)");
    EXPECT_FALSE(reservation.consumed());
  }
  std::vector<std::uint8_t> bytes = claim_frame(viewer.frame_body(viewer.sign(kTranscript)));
  // The control bytes follow the frame in the same write, as they may from a viewer that does not
  // wait for its admission.
  bytes.insert(bytes.end(), control.begin(), control.end());
  auto reservation = authz->reserve("cap-1").value();
  auto run = open_claim_once(*authz, reservation, {.opens_at = 2s, .bytes = bytes, .rest_len = control.size()});
  ASSERT_TRUE(run.claim.has_value()) << run.claim.error().text;
  EXPECT_TRUE(reservation.consumed());
  EXPECT_TRUE(authz->is_live(run.claim->session));
  EXPECT_EQ(authz->quarantined(), 0U);
  // The bytes are written at the instant the channel opens and virtual time does not move while
  // they are read, so the claim ends at exactly 2 s.
  EXPECT_EQ(run.at, 2s) << "the claim ends as soon as the frame is read";
  ASSERT_TRUE(run.rest.has_value());
  EXPECT_EQ(*run.rest, control) << "the control loop's first bytes stay in the reader";
}

// Each case fixes both the text and the instant, which together show which of the limits ended the
// claim.
TEST(OpenReadClaim, EachWayTheChannelFailsEndsTheClaimWithItsText) {
  auto authz = authz::AuthzState::create();
  authz->offer_capability({.id = "cap-1", .pop = authz::PopBinding{"thumb", {1, 2, 3}}});
  struct Case {
    std::string name;
    ViewerScript script;
    std::string error;
    rt::Duration at;
  };
  // Opened at 2 s, the window ends at 2 + 8 = 10 s, with or without part of a frame. Opened at 25
  // s it would end at 33 s, so the overall 30 s comes first. A close at 3 s comes before the
  // opening planned for 5 s. With no opening at all no read deadline exists, and only the caller's
  // time-out ends the wait.
  const std::vector<Case> cases = {
      {"silent after the channel opens", {.opens_at = 2s}, std::string(kPopDeadlineElapsed), 10s},
      {"half a frame, then silent",
       {.opens_at = 2s, .bytes = {0, 0, 0, 40, '{'}},
       std::string(kPopDeadlineElapsed),
       10s},
      // The read's own deadline is the overall one and is checked before the
      // caller's time-out at the same instant.
      {"opens 25 s into a 30 s quarantine", {.opens_at = 25s}, std::string(kPopDeadlineElapsed), 30s},
      {"peer connection closes first",
       {.opens_at = 5s, .closes_at = 3s},
       std::string(carrier::kClosedBeforeControl),
       3s},
      {"carrier drops the channel unopened", {.sender_dropped = true}, std::string(carrier::kControlSenderDropped), 0s},
      {"nothing ever opens", {}, "caller's time-out", 30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round reserves the same capability again, which works because the reservation of the
    // round before was dropped unconsumed.
    auto reservation = authz->reserve("cap-1").value();
    auto run = open_claim_once(*authz, reservation, c.script);
    ASSERT_FALSE(run.claim.has_value());
    EXPECT_EQ(run.claim.error().text, c.error);
    EXPECT_EQ(run.at, c.at);
    EXPECT_FALSE(reservation.consumed());
  }
  EXPECT_EQ(authz->quarantined(), 0U);
}

// A gated channel can be taken once; a later caller gets an error at once instead of waiting
// beside the first.
TEST(OpenReadClaim, OnlyTheFirstCallerGetsTheChannel) {
  auto authz = authz::AuthzState::create();
  authz->offer_capability({.id = "cap-1", .pop = authz::PopBinding{"thumb", {1, 2, 3}}});
  auto reservation = authz->reserve("cap-1").value();
  // Folds a success into the word "claimed", so an unexpected admission shows up as a wrong text.
  auto text_of = [](const OpenedClaim& c) { return c ? std::string("claimed") : c.error().text; };
  struct Seen {
    std::string second;  // a second caller while the first waits
    rt::Duration second_at{};
    std::string first;      // the first caller, once the peer connection closes
    std::string on_direct;  // a direct carrier
  };
  rt::Runtime runtime = rt::Runtime::virtual_time();
  const Seen seen = runtime.block_on([&]() -> rt::Task<Seen> {
    Seen out;
    const rt::Instant start = rt::now();
    rt::CancellationToken pc_closed;
    // deliver is kept but never used, so the first caller neither gets a channel nor sees its
    // sender dropped.
    auto [slot, deliver] = Slot::claim_gated(pc_closed);
    auto first = rt::spawn(open_read_claim(start + 30s, *authz, reservation, slot));
    // Lets the spawned first caller run until it waits on the slot. Without this pause the second
    // call could take the channel instead.
    co_await rt::sleep(1s);
    // Both callers name the same reservation, which does no harm here because neither gets as far
    // as an admission.
    auto second = co_await open_read_claim(start + 30s, *authz, reservation, slot);
    out.second = text_of(second);
    out.second_at = rt::now() - start;
    // Cancelled only after the second caller's result is stored, so that result cannot come from
    // the close.
    pc_closed.cancel();
    auto first_end = co_await first;
    out.first = first_end ? text_of(*first_end) : "first caller did not finish";

    // A direct slot has no gated channel to hand over and fails with the same text as one already
    // taken.
    auto direct = Slot::direct(rt::CancellationToken{});
    out.on_direct = text_of(co_await open_read_claim(start + 30s, *authz, reservation, direct));
    co_return out;
  }());
  EXPECT_EQ(seen.second, carrier::kControlSlotEmpty);
  EXPECT_EQ(seen.second_at, 1s) << "the second caller fails at once";
  EXPECT_EQ(seen.first, carrier::kClosedBeforeControl);
  EXPECT_EQ(seen.on_direct, carrier::kControlSlotEmpty);
  EXPECT_FALSE(reservation.consumed());
}

// The remote WebTransport path: the frame goes to the host's authorisation
// state. A refused claim leaves the capability to a later reservation; the
// viewer's own key admits once, and the spent capability reserves no more.
TEST(PopClaimOverLane, TheViewersFrameAdmitsThroughTheAuthorisationStateAndARefusalLeavesTheCapability) {
  authz_state::testing::RemoteWorld world;
  const auto cap = world.run(world.signed_in("velid"));
  ASSERT_TRUE(cap.has_value());
  // x and y are already base64url text in this claim, while the signature is raw bytes and has to
  // be encoded for the frame.
  auto frame_of = [](const authz_connect::PopClaim& c) {
    return claim_frame(R"({"jwk":{"x":")" + c.jwk.x + R"(","y":")" + c.jwk.y + R"("},"sig":")" +
                       platform::crypto::base64url_encode(c.signature) + R"("})");
  };
  // One whole attempt: reserve, open a lane, send the frame, claim. A failed reservation gets the
  // prefix "reservation ", which tells it from a claim that was refused later.
  auto claim_with = [&](std::vector<std::uint8_t> bytes) -> ClaimResult {
    return world.run([&]() -> rt::Task<ClaimResult> {
      authz::EdgeId edge;  // named: g++ 12 mishandles a braced temporary across co_await
      edge.id = "__direct-wt__";
      auto reserving = world.state->reserve_quarantine(cap->capability_id, std::move(edge));
      auto reservation = co_await std::move(reserving);
      if (!reservation) co_return std::unexpected(ClaimError{"reservation " + reservation.error().debug()});
      MemoryCarrier carrier;
      Lane lane = co_await open_lane(carrier);
      (void)co_await lane.viewer_writer.write(bytes);
      auto claimed = co_await claim_over_lane(rt::now() + 8s, *world.state, *reservation, std::move(lane.host_writer),
                                              std::move(lane.host_reader));
      if (!claimed) co_return std::unexpected(claimed.error());
      co_return claimed->session;
    }());
  };

  authz_connect::PopClaim forged = world.viewer.claim(*cap);
  // Flips one bit of the signature. Its length stays the same and it still encodes to a readable
  // frame, so only the verification can fail.
  forged.signature[10] ^= 0x01;
  const authz_state::testing::ViewerKey stranger;
  // This state answers both cases with PopVerifyFailed, where the capability table reports another
  // key as PopKeyMismatch.
  const std::vector<std::pair<std::string, authz_connect::PopClaim>> refused = {
      {"a signature that does not verify", forged},
      {"another key", stranger.claim(*cap)},
  };
  for (const auto& [name, claim] : refused) {
    const ClaimResult got = claim_with(frame_of(claim));
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().text, "PoP claim rejected: Connect(PopVerifyFailed)") << name;
  }

  // Succeeds on the same capability after two refusals, with an unaltered claim by the viewer's
  // own key.
  const ClaimResult admitted = claim_with(frame_of(world.viewer.claim(*cap)));
  ASSERT_TRUE(admitted.has_value()) << admitted.error().text;
  EXPECT_TRUE(world.state->registry().principal_of(*admitted).has_value());

  // The spent capability already fails at the reservation, so the frame is never sent. The
  // capability table, by contrast, still reserves and refuses only at the admission.
  const ClaimResult again = claim_with(frame_of(world.viewer.claim(*cap)));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().text.starts_with("reservation ")) << again.error().text;
}

}  // namespace
}  // namespace tavric_host::signaling
