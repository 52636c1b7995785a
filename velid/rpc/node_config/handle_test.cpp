// Opening the store on in-memory loopback nodes and laying records over the
// local settings.
#include "velid/rpc/node_config/handle.h"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "platform/blobs/hash.h"
#include "platform/blobs/store.h"
#include "platform/crypto/blake3.h"
#include "platform/runtime/runtime.h"
#include "velid/rpc/node_config/testing/fixture.h"
#include "velid/rpc/testing/logs.h"
#include "velid/rpc/testing/nodes.h"

namespace velid::rpc::node_config {
namespace {

namespace rt = platform::runtime;
using service::Change;
using service::StoredRecord;
using testing::local_init;
using testing::seed;
using testing::with_node;

// Two lowercase digits per byte, high half first, so the byte 0x4e becomes "4e" and a 32-byte
// secret gives 64 characters, the form b3sum prints.
std::string hex(const id::Bytes32& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// The record most tests start from. It leaves `version` and `change` at their defaults, which open
// accepts and view() reports as "set"; only the generation and the sections vary. The name and
// tags are asserted literally further down, so changing them here breaks those tests.
StoredRecord set_record(std::uint64_t generation, std::map<std::string, std::string> sections) {
  StoredRecord r;
  r.generation = generation;
  r.changed_by = "peer-a";
  r.changed_at_ms = 1'700'000'000'000;
  r.name = "edge-7";
  r.tags = {"eu", "gpu"};
  r.attributes = {{"zone", AttrValue(std::string("b"))}};
  r.sections = std::move(sections);
  return r;
}

// 5 differs from the 60 that local_init gives, so a test can tell from the live value alone
// whether the override or the local setting is in force.
std::map<std::string, std::string> leeway_section() { return {{"identity", R"({"clock_leeway_secs":5})"}}; }

// Pins the derivation to fixed outputs. A change to the context string or the hash mode would give
// the same node key another namespace, and a record stored under the old one would no longer be
// found.
TEST(NodeConfigOpen, NamespaceSecretIsTheKeyedDerivation) {
  id::Bytes32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // b3sum --derive-key "qorvath ledger-scopes realm k3" over the bytes 00..1f
  EXPECT_EQ(hex(namespace_secret(key)), "4e038ccfaefec4806cbd963bea394ae323ba802b48ad8354f7cae65be0cfaec6");
  id::Bytes32 other{};
  other.fill(7);
  EXPECT_EQ(hex(namespace_secret(other)), "e2f4d789dfc1fc6c9819a96b64845f194e93262cc5a7d03ea9bbfdf07d8c6002");
}

// The first entry, "connect", passes, so the error has to name the second one. A repeated section
// and an empty list are both accepted.
TEST(NodeConfigOpen, LockListsAreCheckedAgainstTheFourSections) {
  auto bad = validate_locks({"connect", "name"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "invalid argument: remote_config.lock: \"name\" is not an overridable section (overridable: identity, "
            "connect, expose.routes, expose.origin_push)");
  EXPECT_TRUE(validate_locks({"connect", "connect"}).has_value());
  EXPECT_TRUE(validate_locks({}).has_value());
}

TEST(NodeConfigOpen, FreshNodeRunsOnLocalSettingsAndLogsNothing) {
  rpc::testing::Logs logs;
  with_node([&logs](const node::Node& node) -> rt::Task<void> {
    // The same lock twice: the list passes the check and collapses to the one entry expected from
    // locks() below.
    Init init = local_init(std::vector<std::string>(2, "connect"));
    auto handle = co_await NodeConfigHandle::open(node, std::move(init));
    // The body is a coroutine, where the plain `return` inside gtest's ASSERT macros does not
    // compile. Hence the pattern used throughout: EXPECT, then an explicit co_return before the
    // handle is dereferenced.
    EXPECT_TRUE(handle.has_value());
    if (!handle) co_return;
    EXPECT_EQ((*handle)->applied_generation(), 0u);
    EXPECT_EQ((*handle)->record(), nullptr);
    EXPECT_EQ((*handle)->locks(), std::set<std::string>({"connect"}));
    // Checked before the second open, so it covers only the start that found no record.
    EXPECT_FALSE(logs.has("node-config"));
    Init named = local_init(std::vector<std::string>(1, "name"));
    auto bad = co_await NodeConfigHandle::open(node, std::move(named));
    EXPECT_FALSE(bad.has_value()) << "a lock that is no section stops the start";
  });
}

TEST(NodeConfigOpen, StoredSetIsInForceWithItsLeewayEvent) {
  rpc::testing::Logs logs;
  with_node([&logs](const node::Node& node) -> rt::Task<void> {
    std::string bytes = service::write_record(set_record(5, leeway_section()));
    co_await seed(node, std::move(bytes));
    Init init = local_init();
    // These pointers are copied out before `init` is moved, because the move leaves its
    // shared_ptrs null. They refer to the same live cells the handle writes, which is how the test
    // sees an applied record from outside.
    auto live_identity = init.identity;
    auto properties = init.properties;
    auto handle = co_await NodeConfigHandle::open(node, std::move(init));
    EXPECT_TRUE(handle.has_value());
    if (!handle) co_return;
    // No waiting is needed here: open puts the record into effect before it returns, so the
    // generation and the live cells are already those of the record.
    EXPECT_EQ((*handle)->applied_generation(), 5u);
    EXPECT_EQ(live_identity->load().clock_leeway_secs, 5u);
    EXPECT_EQ(properties->load()->name, "edge-7");
    EXPECT_EQ(properties->load()->tags, (std::vector<std::string>{"eu", "gpu"}));
    EXPECT_EQ(logs.count("stored node-config override in force"), 1u);
    // One event for the one local setting the record overrides. The count also makes the loop
    // below sound, since that loop keeps the result of the last matching line.
    EXPECT_EQ(logs.count("node-config override in force over a local setting"), 1u);
    bool leeway = false;
    for (const auto& line : logs.lines()) {
      if (line.find("over a local setting") == std::string::npos) continue;
      leeway = line.find("identity.clock_leeway_secs") != std::string::npos &&
               line.find("value=\"5\"") != std::string::npos && line.find("local=\"60\"") != std::string::npos &&
               line.find("differs=true") != std::string::npos;
    }
    EXPECT_TRUE(leeway) << ::testing::PrintToString(logs.lines());
    // Live settings and record agree straight after the apply, so nothing is outstanding.
    EXPECT_TRUE((*handle)->in_effect((*handle)->record().get()).empty());
  });
}

// A lock leaves the stored record as it is and acts when the effect is worked out: record() still
// holds the identity section, while effect() lists it as ignored and the local 60 stays live.
TEST(NodeConfigOpen, LockedSectionIsIgnoredWithAWarning) {
  rpc::testing::Logs logs;
  with_node([&logs](const node::Node& node) -> rt::Task<void> {
    std::string bytes = service::write_record(set_record(3, leeway_section()));
    co_await seed(node, std::move(bytes));
    Init init = local_init(std::vector<std::string>(1, "identity"));
    auto live_identity = init.identity;
    auto handle = co_await NodeConfigHandle::open(node, std::move(init));
    EXPECT_TRUE(handle.has_value());
    if (!handle) co_return;
    EXPECT_EQ(live_identity->load().clock_leeway_secs, 60u);
    EXPECT_EQ((*handle)->effect((*handle)->record().get()).ignored, std::vector<std::string>{"identity"});
    EXPECT_EQ(logs.count("stored node-config section ignored: locked, or no longer valid"), 1u);
    // A locked section must not also be reported as an override, since its value of 5 did not
    // reach the live settings.
    EXPECT_FALSE(logs.has("over a local setting"));
  });
}

TEST(NodeConfigOpen, UnusableRecordsAreIgnoredNeverFatal) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Well formed apart from its version, so this case reaches the version check while the other two
  // already fail to decode. The expected decode errors stop after the colon, leaving the decoder's
  // own wording open. The binary case passes its length of 3 because its first byte is NUL:
  // without the length the string would be empty, which counts as no record and logs nothing.
  StoredRecord v2 = set_record(4, {});
  v2.version = 2;
  const std::vector<Case> cases = {
      {service::write_record(v2), "invalid argument: node-config: stored record version 2 is not 1"},
      {"{not json", "invalid argument: node-config: stored record does not decode: "},
      {std::string("\x00\xff\x10", 3), "invalid argument: node-config: stored record does not decode: "},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of 1 below is not raised by the cases before it.
    rpc::testing::Logs logs;
    with_node([&logs, &c](const node::Node& node) -> rt::Task<void> {
      std::string bytes = c.bytes;
      co_await seed(node, std::move(bytes));
      auto handle = co_await NodeConfigHandle::open(node, local_init());
      EXPECT_TRUE(handle.has_value());
      if (!handle) co_return;
      // Generation 0 is the same answer as on a node with no record at all.
      EXPECT_EQ((*handle)->applied_generation(), 0u);
      EXPECT_EQ(logs.count("ignoring the stored node-config record"), 1u);
      EXPECT_TRUE(logs.has(c.error)) << ::testing::PrintToString(logs.lines());
    });
  }
}

TEST(NodeConfigOpen, PendingContentIsIgnoredUntilItArrives) {
  rpc::testing::Logs logs;
  with_node([&logs](const node::Node& node) -> rt::Task<void> {
    const std::string bytes = service::write_record(set_record(5, leeway_section()));
    // Passes a copy, because the bytes are needed again for the expected hash and to bring the
    // content back.
    co_await seed(node, bytes);
    // The entry stays; its content leaves the blob store, as on a node that
    // synced the entry before its content.
    const auto content = platform::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // Exactly one blob goes: the record's content. The document entry remains and now points at a
    // hash the store cannot serve.
    EXPECT_EQ(node.blobs()->collect_garbage()->removed, 1u);
    Init init = local_init();
    auto live_identity = init.identity;
    auto handle = co_await NodeConfigHandle::open(node, std::move(init));
    EXPECT_TRUE(handle.has_value());
    if (!handle) co_return;
    EXPECT_EQ((*handle)->applied_generation(), 0u);
    EXPECT_EQ(live_identity->load().clock_leeway_secs, 60u);
    // The pending error names the content by its BLAKE3 hash, so the expected text is computed
    // from the same bytes, with 0 of bytes.size() present.
    const std::string hash = platform::blobs::to_hex(platform::crypto::blake3(content));
    EXPECT_EQ(logs.count("ignoring the stored node-config record"), 1u);
    EXPECT_TRUE(logs.has(fmt::format("content pending: {} (0/{} bytes, queued)", hash, bytes.size())))
        << ::testing::PrintToString(logs.lines());
    EXPECT_FALSE(logs.has("override in force"));

    // Content is addressed by its hash, so adding identical bytes satisfies the old entry without
    // writing the document again. The second open then reads the record and applies generation 5.
    EXPECT_TRUE(node.blobs()->add_bytes(content).has_value());
    auto next = co_await NodeConfigHandle::open(node, local_init());
    EXPECT_TRUE(next.has_value());
    if (next) EXPECT_EQ((*next)->applied_generation(), 5u) << "the next start reads the arrived content";
  });
}

TEST(NodeConfigOpen, RandomStoredBytesNeverStopAStart) {
  // A fixed seed makes mt19937 give the same sequence on every run, so a failing input can be
  // reproduced.
  std::mt19937 rng(147);
  with_node([&rng](const node::Node& node) -> rt::Task<void> {
    for (int i = 0; i < 12; ++i) {
      // Lengths run from 1 to 300. Zero is left out because an empty entry counts as no record and
      // would not reach the decoder.
      std::string bytes(1 + rng() % 300, '\0');
      for (auto& b : bytes) b = static_cast<char>(rng());
      // Rounds 0, 3, 6 and 9 begin as a plausible record, so the decoder gets beyond the opening
      // brace before it meets the random bytes.
      if (i % 3 == 0) bytes.insert(0, R"({"version":1,"generation":)");  // past the first member
      co_await seed(node, std::move(bytes));
      auto handle = co_await NodeConfigHandle::open(node, local_init());
      EXPECT_TRUE(handle.has_value());
    }
  });
}

// Unlike undecodable bytes, an empty entry is not even logged.
TEST(NodeConfigOpen, EmptyEntryCountsAsNoRecord) {
  rpc::testing::Logs logs;
  with_node([&logs](const node::Node& node) -> rt::Task<void> {
    std::string bytes;
    co_await seed(node, std::move(bytes));
    auto handle = co_await NodeConfigHandle::open(node, local_init());
    EXPECT_TRUE(handle.has_value());
    EXPECT_FALSE(logs.has("node-config"));
  });
}

TEST(NodeConfigEffect, ClearRecordsAndLiveDrift) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    Init init = local_init();
    auto live_identity = init.identity;
    auto handle = co_await NodeConfigHandle::open(node, std::move(init));
    if (!handle) co_return;
    auto& h = **handle;
    // Applied directly, without the document, to have an override in force that the clear can
    // undo.
    h.apply(set_record(6, leeway_section()));
    EXPECT_EQ(live_identity->load().clock_leeway_secs, 5u);
    // A clear is a record of its own with a higher generation. The applied generation therefore
    // moves on to 7 and does not fall back to 0, while the leeway returns from 5 to the local 60
    // and the name becomes empty.
    StoredRecord clear;
    clear.generation = 7;
    clear.change = Change::clear;
    h.apply(clear);
    EXPECT_EQ(h.applied_generation(), 7u);
    EXPECT_EQ(live_identity->load().clock_leeway_secs, 60u);
    EXPECT_TRUE(h.properties()->load()->name.empty());
    EXPECT_TRUE(h.in_effect(h.record().get()).empty());
    // Overwrites the live cell behind the handle's back. The record in effect still gives 60 but
    // the cell now holds 9, so in_effect, which compares the two, reports the identity part.
    identity::IdentitySettings drifted;
    drifted.clock_leeway_secs = 9;
    live_identity->store(drifted);
    auto items = h.in_effect(h.record().get());
    EXPECT_EQ(items.size(), 1u);
    if (items.size() != 1) co_return;
    EXPECT_EQ(items[0].part, "identity");
    EXPECT_EQ(items[0].state, "not-in-effect");
  });
}

TEST(NodeConfigEffect, SectionsThatCannotTakeEffectAreNamed) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    auto handle = co_await NodeConfigHandle::open(node, local_init());
    if (!handle) co_return;
    const auto& h = **handle;
    // A name that is not overridable, an identity that no longer validates, a connect key outside the ten.
    const StoredRecord r = set_record(2, {{"expose", "{}"},
                                          {"identity", R"({"clock_leeway_secs":301})"},
                                          {"connect", R"({"registry":"x"})"},
                                          {"expose.origin_push", R"({"reserved":["B","a"]})"}});
    // Three of the four sections are dropped and listed in the sorted order of the map. A section
    // is dropped whole, so the leeway falls back to the local 60 and no identity override remains.
    // The fourth still takes effect, with its entries lowercased and their order kept: "B","a"
    // becomes "b","a".
    const Effect e = h.effect(&r);
    EXPECT_EQ(e.ignored, (std::vector<std::string>{"connect", "expose", "identity"}));
    EXPECT_FALSE(e.identity_override.has_value());
    EXPECT_EQ(e.identity.clock_leeway_secs, 60u);
    EXPECT_EQ(e.reserved, (std::vector<std::string>{"b", "a"}));
    // A null record is valid input and means local settings only: nothing ignored and no name.
    const Effect none = h.effect(nullptr);
    EXPECT_TRUE(none.ignored.empty());
    EXPECT_TRUE(none.name.empty());
  });
}

TEST(NodeConfigEffect, SettingSourcesAndShownValues) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    Init init = local_init();
    // 30 is not the default and has no entry in `sources`, so its source is reported as "code".
    // The lifetime set to env below keeps its default value, which shows that an entry in
    // `sources` is looked at before the value.
    init.local_identity.clock_leeway_secs = 30;
    init.local_identity.max_key_set_age_secs = UINT64_MAX;
    init.sources["identity.edge_token_max_lifetime_secs"] = ConfigSource::env;
    auto handle = co_await NodeConfigHandle::open(node, std::move(init));
    if (!handle) co_return;
    const auto settings = (*handle)->identity_settings(std::nullopt);
    EXPECT_EQ(settings.size(), 5u);
    if (settings.size() != 5) co_return;
    EXPECT_EQ(settings[0].key, "identity.accept_on_behalf_of");
    EXPECT_EQ(settings[0].source, "default");
    EXPECT_EQ(settings[1].value, text_value("[]"));
    EXPECT_EQ(settings[2].source, "env") << "an entry wins even when the value is the default";
    EXPECT_EQ(settings[3].source, "code");
    // Values are shown as signed 64-bit integers, so the unsigned maximum is capped at INT64_MAX
    // and does not wrap to -1.
    EXPECT_EQ(settings[4].value, int_value(INT64_MAX));
    IdentityOverride o;
    o.clock_leeway_secs = 5;
    // The same setting that was "code" without an override: an override outranks the local source.
    EXPECT_EQ((*handle)->identity_settings(o)[3].source, "override");
    // Index 7 is connect.retry in the fixed order of the ten connect settings.
    EXPECT_EQ((*handle)->connect_settings(std::string(R"({"retry":{"max_attempts":2}})"))[7].source, "override");
    EXPECT_EQ((*handle)->connect_settings(std::nullopt)[7].source, "default");
  });
  // An absent value is shown as "?", and a whole float loses its fraction, so 2.0 reads "2".
  EXPECT_EQ(shown(std::nullopt), "?");
  EXPECT_EQ(shown(serial::baseline::Value{serial::baseline::FloatValue{0.5}}), "0.5");
  EXPECT_EQ(shown(serial::baseline::Value{serial::baseline::FloatValue{2.0}}), "2");
  EXPECT_EQ(shown(int_value(-3)), "-3");
  EXPECT_EQ(shown(text_value("a b")), "a b");
}

}  // namespace
}  // namespace velid::rpc::node_config

namespace velid::rpc::node_config {
namespace {

using testing::local_init;
using testing::with_node;

TEST(NodeConfigView, LocalSettingsWithoutARecord) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    // Given out of order on purpose: the view returns the locks sorted.
    std::vector<std::string> locks = {"expose.routes", "connect"};
    Init init = local_init(std::move(locks));
    init.sources["connect.rank"] = ConfigSource::file;
    auto handle = co_await NodeConfigHandle::open(node, std::move(init));
    if (!handle) co_return;
    const NodeConfigView v = (*handle)->view();
    EXPECT_EQ(v.node_id, node.id());
    EXPECT_EQ(v.generation, 0);
    EXPECT_EQ(v.change, "");
    EXPECT_TRUE(v.sections.empty());
    // Five identity, ten connect and two expose settings. All are listed even though no record
    // exists.
    EXPECT_EQ(v.settings.size(), 17u);
    std::vector<std::string> keys;
    keys.reserve(v.settings.size());
    // Joining key and source lets one comparison check the order, the names and the sources
    // together.
    for (const auto& s : v.settings) keys.push_back(s.key + "/" + s.source);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "identity.accept_on_behalf_of/default", "identity.trusted_issuers/default",
                        "identity.edge_token_max_lifetime_secs/default", "identity.clock_leeway_secs/default",
                        "identity.max_key_set_age_secs/default", "connect.selector/default", "connect.sources/default",
                        "connect.endpoint_addrs/default", "connect.failover/default",
                        "connect.warm_connections/default", "connect.rank/file", "connect.deadline_ms/default",
                        "connect.retry/default", "connect.breaker/default", "connect.targets/default",
                        "expose.routes/default", "expose.origin_push.reserved/default"}));
    EXPECT_EQ(v.overridable_sections.size(), 4u);
    EXPECT_EQ(v.locked_sections, (std::vector<std::string>{"connect", "expose.routes"}));
  });
}

TEST(NodeConfigView, OverridesThatTookEffect) {
  with_node([](const node::Node& node) -> rt::Task<void> {
    auto handle = co_await NodeConfigHandle::open(node, local_init());
    if (!handle) co_return;
    auto& h = **handle;
    // The largest unsigned generation: the view's fields are signed, so both generations must come
    // out as INT64_MAX and not as -1.
    StoredRecord r = set_record(UINT64_MAX, {{"connect", R"({"retry":{"max_attempts":2}})"},
                                             {"expose.origin_push", R"({"reserved":["B","a"]})"}});
    h.apply(r);
    const NodeConfigView v = h.view();
    EXPECT_EQ(v.generation, INT64_MAX);
    EXPECT_EQ(v.applied_generation, INT64_MAX);
    EXPECT_EQ(v.change, "set");
    EXPECT_EQ(v.name, "edge-7");
    EXPECT_EQ(v.attributes.size(), 1u);
    EXPECT_EQ(v.sections.size(), 2u);
    if (v.sections.size() != 2) co_return;
    EXPECT_EQ(v.sections[0].section, "connect");
    // The connect text comes back as it was stored, while the reserved list below comes back in
    // its lowercased form, the one that took effect.
    EXPECT_EQ(v.sections[0].settings_json, R"({"retry":{"max_attempts":2}})");
    EXPECT_EQ(v.sections[1].settings_json, R"({"reserved":["b","a"]})");
    std::vector<std::string> overridden;
    for (const auto& s : v.settings) {
      if (s.source == "override") overridden.push_back(s.key);
    }
    // Only settings the record really gives count as overridden. The connect section sets just
    // `retry`, so the other nine connect settings keep their local source.
    EXPECT_EQ(overridden, (std::vector<std::string>{"connect.retry", "expose.origin_push.reserved"}));
  });
}

}  // namespace
}  // namespace velid::rpc::node_config
