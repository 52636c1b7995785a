/*
 * Pins the registry's wire formats byte for byte and checks the rules around them: key escaping,
 * hint signing and verification, sequence numbers, lease freshness, lease decoding and the
 * broadcast size limit. Most tests are tables of rows, each with an input and the value or error
 * expected. Signatures and topic ids are also compared with the openssl and b3sum tools where
 * these are installed. The lease tests start from one valid text, kFull, and change one piece of
 * it at a time. The sequence test moves a number shared by the whole process, so it affects later
 * callers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/crypto/hex.h"
#include "platform/gossip/gossip.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/runtime.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"
#include "velid-transport-core/registry/hints.h"
#include "velid-transport-core/registry/keys.h"
#include "velid-transport-core/registry/records.h"
#include "velid-transport-core/registry/topic.h"

namespace velid_transport_core::registry {
namespace {

namespace rt = platform::runtime;
using platform::p2p::SecretKey;

// Escaping touches just the slash, which separates segments, and the percent sign, which starts an
// escape. Decoding accepts only what the encoder writes, so a segment has one spelling.
TEST(RegistryKeys, SegmentsEscapeAndKeysEndWithASlash) {
  EXPECT_EQ(key_segment("a/b%c"), "a%2Fb%25c");
  EXPECT_EQ(key_segment(""), "");
  EXPECT_EQ(key_segment("ü/"), "ü%2F");
  EXPECT_EQ(decode_key_segment("a%2Fb%25c"), "a/b%c");
  // In turn: lowercase hex digits, an escape for a letter that needs none, two cut-off escapes,
  // and a bare slash. Each gives nullopt, not a best-effort result.
  for (const char* bad : {"a%2fb", "a%41", "a%2", "a%", "a/b"}) EXPECT_EQ(decode_key_segment(bad), std::nullopt) << bad;
  struct Row {
    std::string got;
    const char* want;
  };
  const Row rows[] = {
      {lease_prefix("svc/x", "c1"), "services/svc%2Fx/contracts/c1/endpoints/"},
      {lease_key("svc/x", "c1", "E/1"), "services/svc%2Fx/contracts/c1/endpoints/E%2F1/"},
      {version_key("svc", -1), "services/svc/versions/v-1/"},
      {version_key("s%", 7), "services/s%25/versions/v7/"},
      {contract_key("c/1"), "contracts/c%2F1/"},
      {manifest_key("c1"), "manifests/c1/"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want);
  // Ids compare without regard to ASCII case, but over their full length: a shared prefix is not a
  // match.
  EXPECT_TRUE(is_own_lease("ABCdef", "abcDEF"));
  EXPECT_FALSE(is_own_lease("abc", "abd"));
  EXPECT_FALSE(is_own_lease("abc", "abcd"));
  EXPECT_EQ(default_pattern(), "shared");
}

// contract_id and key_prefix stay unset so the expected texts below show their nulls. The endpoint
// "E" is a placeholder; tests that sign a lease event replace it with the signing key's public id.
GossipEvent example_event() {
  GossipEvent e;
  e.type = 2;
  e.service = "S";
  e.version = 1;
  e.channel = "C";
  e.endpoint_id = "E";
  e.timestamp_ms = 5;
  return e;
}

TEST(HintBytes, PayloadAndHintArePinnedByteForByte) {
  const platform::crypto::Bytes payload = hint_payload(example_event(), 7);
  // The signed bytes are a label, one zero byte, then a JSON array of the event and the sequence
  // number. The zero is added as a char because a std::string built from a plain literal would
  // stop at it.
  const std::string want =
      std::string("velid/registry-hint/signature/v1") + '\0' +
      R"([{"type":2,"service":"S","version":1,"channel":"C","contract_id":null,"endpoint_id":"E","key_prefix":null,"timestamp_ms":5},7])";
  EXPECT_EQ(std::string(payload.begin(), payload.end()), want);

  // The writer does not validate: a negative sequence and two-digit signer and signature are
  // written as given. Refusing such values is left to verify_hint.
  SignedHint h{example_event(), -3, "ab", "cd"};
  EXPECT_EQ(
      write_hint(h),
      R"({"event":{"type":2,"service":"S","version":1,"channel":"C","contract_id":null,"endpoint_id":"E","key_prefix":null,"timestamp_ms":5},"lease_seq":-3,"signer":"ab","signature":"cd"})");
  std::string empty;
  write_event(GossipEvent{}, empty);
  EXPECT_EQ(
      empty,
      R"({"type":0,"service":null,"version":null,"channel":null,"contract_id":null,"endpoint_id":null,"key_prefix":null,"timestamp_ms":0})");
  ArtifactRef a{"c", "h", std::nullopt, std::nullopt, std::nullopt, "me", 9, "index"};
  std::string art;
  write_artifact(a, art);
  EXPECT_EQ(
      art,
      R"({"contract_id":"c","collection_hash":"h","provider_endpoint_id":null,"relay_url":null,"ticket":null,"published_by":"me","published_at_epoch_ms":9,"collection_format":"index"})");
}

TEST(HintBytes, StringsEscapeQuotesBackslashesAndControlsOnly) {
  std::string out;
  // A \x escape in a literal takes every hex digit that follows it, so the slash after \x01 also
  // ends the escape. The slash, 0x7F and the two UTF-8 bytes of ü must come through unchanged.
  write_json_string(std::string("q\"b\\c\x01/\x7f\xc3\xbc\b\t\n\f\r\x1f"), out);
  EXPECT_EQ(out, std::string("\"q\\\"b\\\\c\\u0001/\x7f\xc3\xbc\\b\\t\\n\\f\\r\\u001f\""));
}

// Checks our output against independent tools, which a sign-then-verify round trip alone could not
// do. Each tool's part is skipped when it is not installed; the checks before them run regardless.
TEST(HintSigning, OpensslVerifiesTheSignatureAndTheTopicIsBlake3OfTheLabel) {
  test_support::ScratchDir dir("registry-sign");
  auto key = *SecretKey::generate();
  GossipEvent e = example_event();
  // A lease event must name its signer as the endpoint, or verify_hint reports signer_mismatch.
  e.endpoint_id = key.public_id().to_string();
  auto hint = sign_hint(e, 42, key);
  ASSERT_TRUE(hint.has_value()) << hint.error().message;
  EXPECT_EQ(hint->signer, key.public_id().to_string());
  EXPECT_EQ(hint->signature.size(), 128u);
  EXPECT_TRUE(verify_hint(*hint).has_value());

  if (test_support::tool_available("openssl")) {
    // The SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix, then the key.
    auto der = *platform::crypto::hex_decode("302a300506032b6570032100");
    const auto id = key.public_id();
    der.insert(der.end(), id.bytes().begin(), id.bytes().end());
    const std::string pub = dir.write("key.der", der.data(), der.size());
    // The event and the sequence 42 must be the ones given to sign_hint above, since both are part
    // of the signed bytes.
    const auto payload = hint_payload(e, 42);
    const std::string msg = dir.write("payload", payload.data(), payload.size());
    const auto sig = *platform::crypto::hex_decode(hint->signature);
    const std::string sigfile = dir.write("sig", sig.data(), sig.size());
    // With -rawin openssl takes the message itself, not a digest of it, which is what Ed25519
    // signs.
    auto r = test_support::run_command({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-keyform", "DER",
                                        "-rawin", "-in", msg, "-sigfile", sigfile});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Signature Verified Successfully"), std::string::npos) << r.out;
  }
  if (test_support::tool_available("b3sum")) {
    for (std::string service : {"svc", "", "ü/x"}) {
      // The topic's label differs from the one used for signatures. The service name follows the
      // zero byte as raw UTF-8, unescaped even with a slash, and may be empty.
      std::string input = std::string("velid/registry-hint/v1") + '\0' + service;
      const std::string path = dir.write("topic", input);
      auto r = test_support::run_command({"b3sum", "--no-names", path});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const auto topic = registry_hint_topic(service);
      // A BLAKE3 hash is 32 bytes, so the first 64 hex digits are the hash; substr drops the line
      // end that b3sum prints.
      EXPECT_EQ(platform::crypto::hex_encode(topic), r.out.substr(0, 64)) << service;
    }
  }
}

// Each row spoils one part of a valid hint and expects a particular error kind. Several rows break
// more than one rule at once, so the table also fixes which check reports first.
TEST(HintSigning, VerifyNamesEachDefect) {
  auto key = *SecretKey::generate();
  GossipEvent e = example_event();
  e.endpoint_id = key.public_id().to_string();
  const SignedHint good = *sign_hint(e, 7, key);
  using K = HintError::Kind;
  struct Row {
    const char* what;
    SignedHint hint;
    K kind;
    const char* message;
  };
  // Works on a copy, so the rows do not affect one another and good stays valid.
  auto with = [&](auto change) {
    SignedHint h = good;
    change(h);
    return h;
  };
  // Length is judged on decoded bytes: 126 digits are 63 bytes and 130 are 65, while 127 digits
  // cannot pair up and fail as decoding. A negative sequence and a wrong endpoint also break the
  // signature, yet are reported under their own kinds. A signer that is no key gives K::key
  // although it differs from the endpoint too. A null message means just the kind is compared.
  const Row rows[] = {
      {"126 digits", with([](SignedHint& h) { h.signature.resize(126); }), K::signature_length,
       "hint signature must be 64 bytes"},
      {"130 digits", with([](SignedHint& h) { h.signature += "00"; }), K::signature_length,
       "hint signature must be 64 bytes"},
      {"127 digits", with([](SignedHint& h) { h.signature.resize(127); }), K::decoding, nullptr},
      {"not hex", with([](SignedHint& h) { h.signature[0] = 'z'; }), K::decoding, nullptr},
      {"changed lease_seq", with([](SignedHint& h) { h.lease_seq = 8; }), K::signature, nullptr},
      {"negative lease_seq", with([](SignedHint& h) { h.lease_seq = -1; }), K::negative_sequence,
       "negative hint sequence"},
      {"kind 3 without endpoint", with([](SignedHint& h) {
         h.event.type = 3;
         h.event.endpoint_id.reset();
       }),
       K::signer_mismatch, "lease hint signer differs from endpoint"},
      {"upper-case endpoint", with([](SignedHint& h) {
         // The signer must equal the endpoint exactly, case included, unlike the comparison in
         // is_own_lease.
         for (char& c : *h.event.endpoint_id) c = static_cast<char>(std::toupper(c));
       }),
       K::signer_mismatch, "lease hint signer differs from endpoint"},
      {"signer no key", with([](SignedHint& h) { h.signer = "xyz"; }), K::key, nullptr},
  };
  for (const Row& r : rows) {
    auto v = verify_hint(r.hint);
    ASSERT_FALSE(v.has_value()) << r.what;
    EXPECT_EQ(v.error().kind, r.kind) << r.what << ": " << v.error().message;
    if (r.message != nullptr) EXPECT_EQ(v.error().message, r.message) << r.what;
  }
  // A kind that is not a lease event is bound to no endpoint.
  GossipEvent other = example_event();
  // Kind 1 signs without an endpoint, and 0 is accepted as a sequence number.
  other.type = 1;
  other.endpoint_id.reset();
  auto signed_other = sign_hint(other, 0, key);
  ASSERT_TRUE(signed_other.has_value()) << signed_other.error().message;
}

// The numbers come from state shared by the calls: the larger of the wall clock and the last
// number plus one. The exact values expected here hold only if nothing else in the process draws a
// number in between.
TEST(HintSequence, RisesAcrossAClockStepBackAndNeverFallsBelowTheWall) {
  const std::int64_t now = now_epoch_ms();
  const std::int64_t a = next_hint_seq();
  const std::int64_t b = next_hint_seq();
  EXPECT_GE(a, now);
  EXPECT_GT(b, a);
  const std::int64_t stepped = next_hint_seq_at(now - 3'600'000);  // an hour back
  EXPECT_EQ(stepped, b + 1);
  EXPECT_EQ(next_hint_seq_at(-5), b + 2) << "before the epoch the floor is 1";
  const std::int64_t ahead = now + 86'400'000;
  // The first argument is a sequence number already seen, the second the wall clock. A seen number
  // a day ahead wins over the clock, and the next call continues from it even though it passes 5.
  EXPECT_EQ(next_hint_seq_after_at(ahead, now), ahead + 1);
  EXPECT_EQ(next_hint_seq_after_at(5, now), ahead + 2) << "a larger number was already returned";
  // This brings the shared number to the largest int64, where the next call stays instead of
  // wrapping to a negative. It remains there for the rest of the process, so a later test in the
  // same run cannot expect rising numbers.
  EXPECT_GT(next_hint_seq_after(std::numeric_limits<std::int64_t>::max() - 1), 0);
  EXPECT_EQ(next_hint_seq(), std::numeric_limits<std::int64_t>::max()) << "saturates";
}

TEST(LeaseFreshness, CappedAtAnHourAfterTheUpdate) {
  EndpointLease l;
  const std::int64_t t = 1'700'000'000'000;
  l.updated_at_epoch_ms = t;
  l.lease_expires_epoch_ms = t + 7'200'000;  // claims two hours
  struct Row {
    std::int64_t now;
    std::int32_t leeway;
    bool fresh;
  };
  // The lease claims two hours but counts for one: t + 3'600'000 is the last fresh millisecond.
  // Leeway is in seconds and is added after the cap, so 5 moves the limit to t + 3'605'000.
  for (const Row& r : {Row{t + 3'600'000, 0, true}, Row{t + 3'600'001, 0, false}, Row{t + 3'605'000, 5, true},
                       Row{t + 3'605'001, 5, false}}) {
    EXPECT_EQ(is_fresh_at(l, 45, r.leeway, r.now), r.fresh) << r.now - t;
  }
  l.lease_expires_epoch_ms = 0;  // no expiry: the fallback lifetime
  // The fallback is in seconds as well: 45 s plus 10 s of leeway ends at t + 55'000, inclusive.
  EXPECT_TRUE(is_fresh_at(l, 45, 10, t + 55'000));
  EXPECT_FALSE(is_fresh_at(l, 45, 10, t + 55'001));
  EXPECT_FALSE(is_fresh_at(l, 45, -10, t + 45'001)) << "a negative leeway counts as 0";
  // An expiry earlier than the cap is used as it stands, so one millisecond past it is stale.
  l.lease_expires_epoch_ms = t + 1'000;
  EXPECT_FALSE(is_fresh_at(l, 45, 0, t + 1'001));
  l.updated_at_epoch_ms = std::numeric_limits<std::int64_t>::max();
  // A negative expiry selects the fallback lifetime, just as 0 does. Update time plus lifetime
  // plus leeway then stops at the largest int64, equal to now, so the lease is fresh; a wrapped
  // sum would be negative and make it stale.
  l.lease_expires_epoch_ms = -1;
  EXPECT_TRUE(is_fresh_at(l, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
                          std::numeric_limits<std::int64_t>::max()))
      << "additions saturate";
}

// Members stand in write_lease's order without white space, because a test compares the rewritten
// bytes with this text. The load 0.5 is exact in a float, so it returns unchanged.
const char* kFull =
    R"({"endpoint_id":"e","contract_id":"c","service":"s","version":1,"lease_expires_epoch_ms":10,"lease_seq":2,)"
    R"("alpn":"velid/1","serialization_modes":["xser-xlang"],"feature_flags":[],"relay_url":null,"direct_addrs":["127.0.0.1:1"],)"
    R"("load":0.5,"language_runtime":null,"velid_version":"1.0","policy_realm":null,"health_status":"ready","tags":[],)"
    R"("updated_at_epoch_ms":3})";

// Replaces the first match only, and returns the text unchanged when there is none. The from
// argument must therefore match the base text exactly, or the row tests the unmodified record.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(LeaseReader, ReadsTheRecordAndRefusesWhatIsNotOne) {
  auto full = read_lease(kFull);
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->alpn, "velid/1");
  EXPECT_EQ(full->load, 0.5f);
  EXPECT_EQ(full->relay_url, std::nullopt);
  std::string written;
  write_lease(*full, written);
  EXPECT_EQ(written, kFull) << "null and empty lists written back as they came";

  struct Row {
    const char* what;
    std::string input;
    const char* error;  // null: reads
  };
  const std::string full_s = kFull;
  // Names are case-sensitive, so "Service" is skipped as an unknown member and service is then
  // missing. A repeated member is refused even when both values are null. An integer field goes by
  // how the number is spelled: 1e0 equals 1 but is still a floating point token. 1e39 would fit a
  // double but exceeds the float range. The nesting limit also applies inside members that are
  // skipped.
  const Row rows[] = {
      {"no health_status", replace(full_s, R"("health_status":"ready",)", ""), "missing field `health_status`"},
      {"no velid_version", replace(full_s, R"("velid_version":"1.0",)", ""), nullptr},
      {"extra member", replace(full_s, "{", R"({"extra":{"a":[1,{"b":null}],"c":"}"},)"), nullptr},
      {"Service", replace(full_s, R"("service":)", R"("Service":)"), "missing field `service`"},
      {"tags twice", replace(full_s, R"("tags":[])", R"("tags":[],"tags":[])"), "duplicate field `tags`"},
      {"relay_url twice", replace(full_s, R"("relay_url":null)", R"("relay_url":null,"relay_url":null)"),
       "duplicate field `relay_url`"},
      {"version 2147483648", replace(full_s, R"("version":1)", R"("version":2147483648)"),
       "invalid value: integer `2147483648`, expected i32"},
      {"version 1.5", replace(full_s, R"("version":1)", R"("version":1.5)"),
       "invalid type: floating point `1.5`, expected i32"},
      {"version 1e0", replace(full_s, R"("version":1)", R"("version":1e0)"),
       "invalid type: floating point `1e0`, expected i32"},
      {"version -2147483648", replace(full_s, R"("version":1)", R"("version":-2147483648)"), nullptr},
      {"tags null", replace(full_s, R"("tags":[])", R"("tags":null)"), "invalid type: null, expected a sequence"},
      {"tags of numbers", replace(full_s, R"("tags":[])", R"("tags":[1])"),
       "invalid type: integer `1`, expected a string"},
      {"a number", "5", "invalid type: integer `5`, expected struct EndpointLease"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct EndpointLease"},
      {"trailing", full_s + " x", "trailing characters"},
      {"white space", "\n " + full_s + " \t", nullptr},
      {"load past a float", replace(full_s, R"("load":0.5)", R"("load":1e39)"), "number out of range"},
      {"not JSON", "{\"endpoint_id\":", "EOF while parsing a value"},
      {"deep nesting", replace(full_s, "{", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + ","),
       "recursion limit exceeded"},
      {"bad UTF-8", replace(full_s, R"("alpn":"velid/1")", "\"alpn\":\"\xff\""), "invalid unicode code point"},
      {"raw newline in a string", replace(full_s, R"("alpn":"velid/1")", "\"alpn\":\"a\nb\""),
       "control character (\\u0000-\\u001F) found while parsing a string"},
  };
  for (const Row& r : rows) {
    auto got = read_lease(r.input);
    if (r.error == nullptr) {
      EXPECT_TRUE(got.has_value()) << r.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value()) << r.what;
      // Compares the start only, since the message goes on with the line and column.
      EXPECT_TRUE(got.error().message.starts_with(r.error)) << r.what << ": " << got.error().message;
      EXPECT_EQ(got.error().line, r.input.starts_with("\n") ? 2u : 1u) << r.what;
      EXPECT_GT(got.error().column, 0u) << r.what;
    }
  }
  // velid_version may be left out and reads as an empty string, whereas health_status is required.
  EXPECT_EQ(read_lease(replace(full_s, R"("velid_version":"1.0",)", ""))->velid_version, "");
  EXPECT_EQ(read_lease(replace(full_s, R"("load":0.5)", R"("load":1)"))->load, 1.0f);
  EXPECT_EQ(read_lease(replace(full_s, R"("alpn":"velid/1")", R"("alpn":"\u00fc\ud83d\ude00\/")"))->alpn,
            "\xc3\xbc\xf0\x9f\x98\x80/");
  auto missing = read_lease(replace(full_s, R"("health_status":"ready",)", ""));
  // A missing member is known only once the object closes, so the column, counted from 1, is that
  // of the final brace and equals the input's length.
  EXPECT_EQ(missing.error().column, full_s.size() - std::string(R"("health_status":"ready",)").size());
}

// The array form gives the values by position, in the order the members are written. Reordering
// the fields would change its meaning without any name to reveal it.
TEST(LeaseReader, ArrayFormHoldsExactlyEighteenValues) {
  const std::string eighteen =
      R"(["e","c","s",1,10,2,"velid/1",["xser-xlang"],[],null,["127.0.0.1:1"],0.5,null,"1.0",null,"ready",[],3])";
  auto arr = read_lease(eighteen);
  ASSERT_TRUE(arr.has_value()) << arr.error().message;
  EXPECT_EQ(*arr, *read_lease(kFull));
  auto short_one = read_lease(replace(eighteen, ",3]", "]"));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_TRUE(
      short_one.error().message.starts_with("invalid length 17, expected struct EndpointLease with 18 elements"))
      << short_one.error().message;
  // A nineteenth value is reported as trailing characters, not as a wrong length; too few values
  // give the count found.
  auto long_one = read_lease(replace(eighteen, ",3]", ",3,4]"));
  ASSERT_FALSE(long_one.has_value());
  EXPECT_TRUE(long_one.error().message.starts_with("trailing characters")) << long_one.error().message;
}

TEST(LeaseWriter, WritesLoadShortestOrNullAndEscapesText) {
  EndpointLease l = *read_lease(kFull);
  l.load = std::numeric_limits<float>::quiet_NaN();
  std::string out;
  write_lease(l, out);
  EXPECT_NE(out.find(R"("load":null)"), std::string::npos);
  l.load = std::numeric_limits<float>::infinity();
  // The writers append, so without clearing, the search below would find the null left by the NaN
  // case.
  out.clear();
  write_lease(l, out);
  EXPECT_NE(out.find(R"("load":null)"), std::string::npos);
  l.load = 0.1f;
  l.service = "q\"b\\\x01/\xc3\xbc";
  out.clear();
  write_lease(l, out);
  // The comma in the pattern ends the number: a float widened to double first would print as
  // 0.10000000149011612 and not match.
  EXPECT_NE(out.find(R"("load":0.1,)"), std::string::npos) << out;
  EXPECT_NE(out.find("\"service\":\"q\\\"b\\\\\\u0001/\xc3\xbc\""), std::string::npos) << out;
  // Needs a finite load: a NaN would come back as absent, and NaN does not even equal itself.
  EXPECT_EQ(*read_lease(out), l) << "what is written reads back the same";
}

TEST(HintTopic, BroadcastTakesTheGossipLimitExactly) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    platform::p2p::Builder b;
    // Port 0 on loopback lets the system choose a free port, so parallel runs do not collide.
    b.secret_key(SecretKey::generate().value())
        .alpns({std::string(platform::gossip::kGossipAlpn)})
        .bind_addr_v4("127.0.0.1:0");
    auto endpoint = *b.bind();
    auto gossip = platform::gossip::Gossip::spawn(endpoint);
    const auto id = registry_hint_topic("svc");
    platform::crypto::Bytes topic_bytes(id.begin(), id.end());
    // With no peers to join, the test needs no second node; the limit is checked on the sending
    // side.
    std::vector<platform::p2p::EndpointId> none;
    auto joined = co_await gossip->subscribe_unjoined(topic_bytes, std::move(none));
    EXPECT_TRUE(joined.has_value());
    // The ASSERT macros use a plain return, which a coroutine cannot contain, so each failure is
    // recorded with EXPECT and guarded by an if.
    if (!joined) co_return;
    CoreGossipTopic topic(std::move(*joined));
    EXPECT_TRUE((co_await topic.broadcast(platform::crypto::Bytes(4096, 'x'))).has_value());
    auto over = co_await topic.broadcast(platform::crypto::Bytes(4097, 'x'));
    EXPECT_FALSE(over.has_value());
    if (!over) {
      EXPECT_EQ(over.error().code, platform::gossip::ErrorCode::message_too_large);
      EXPECT_NE(over.error().message.find("4097"), std::string::npos) << over.error().message;
      EXPECT_NE(over.error().message.find("4096"), std::string::npos) << over.error().message;
    }
    // Shut down while the topic is still held: the next broadcast must then fail as closed. Its
    // single byte rules out the size limit as the cause.
    co_await gossip->shutdown();
    auto closed = co_await topic.broadcast(platform::crypto::Bytes(1, 'x'));
    EXPECT_FALSE(closed.has_value());
    if (!closed) EXPECT_EQ(closed.error().code, platform::gossip::ErrorCode::closed);
    co_await endpoint->close();
  }());
}

}  // namespace
}  // namespace velid_transport_core::registry
