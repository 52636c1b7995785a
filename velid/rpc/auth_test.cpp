/*
 * Checks how resolve combines configured attributes, a source's answer and cached roles, how
 * runtime roles are stripped and added, and how held resources answer an epoch check. The first
 * test is one running sequence, where later steps rely on the store and source left by earlier
 * ones.
 */
#include "velid/rpc/auth.h"

#include <gtest/gtest.h>

#include "velid/rpc/admission.h"
#include "velid/rpc/held.h"

namespace velid::rpc::auth {
namespace {

using velid_transport_core::envelope::RpcStatus;

// Gives the same answer for every peer; a test changes the public field between calls to play a
// new answer or generation. Left unset, it acts as a source that knows nothing.
class FixedSource final : public AttributeSource {
 public:
  std::optional<std::pair<Attributes, std::uint64_t>> answer;
  std::optional<std::pair<Attributes, std::uint64_t>> attributes(const std::string& /*peer*/) override {
    return answer;
  }
  std::shared_ptr<const admission::CallerAdmission> admission(const std::string& /*caller*/) override {
    return nullptr;
  }
};

TEST(AttributeStoreTest, SourcedAttributesReplaceRolesAndTheCacheLimitsThem) {
  AttributeStore store;
  EXPECT_TRUE(store.resolve("p").attributes.empty());
  EXPECT_FALSE(store.resolve("p").sourced);
  store.set_peer_attributes("p", {{"velid.role", "admin"}, {"team", "x"}});
  auto src = std::make_shared<FixedSource>();
  src->answer = {Attributes{{"zone", "eu"}}, 3};
  store.set_source(src);
  // An answer without "velid.role" removes the configured one.
  auto r = store.resolve("p");
  EXPECT_TRUE(r.sourced);
  EXPECT_EQ(r.attributes, (Attributes{{"team", "x"}, {"zone", "eu"}}));

  src->answer = {Attributes{{"velid.role", "b, c ,a"}}, 3};
  store.cache_roles("p", 3, {"a", "b"});
  EXPECT_EQ(store.resolve("p").attributes.at("velid.role"), "b,a");
  // The cached x overlaps with none of b, c and a, so the whole key goes rather than staying as
  // empty text.
  store.cache_roles("p", 3, {"x"});
  EXPECT_FALSE(store.resolve("p").attributes.contains("velid.role"));
  // Another generation drops the cache entry and keeps the sourced roles.
  store.cache_roles("p", 2, {"x"});
  // Generation 2 against the answer's 3: the text comes through unsplit, spaces included, since
  // only the cached path rejoins it.
  EXPECT_EQ(store.resolve("p").attributes.at("velid.role"), "b, c ,a");
  EXPECT_FALSE(store.has_cached_roles("p"));
  EXPECT_EQ(require_role("velid.internal").roles, (std::vector<std::string>{"velid.internal"}));
}

TEST(RuntimeRoleTest, RuntimeRolesAreTheFrameworksOwn) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string_view> role;
    std::optional<std::string> after;
  };
  // In order: one runtime role swapped for another, one stripped with no replacement, the key
  // removed when nothing is left, and the key created from nothing.
  for (const Case& c :
       {Case{"admin, velid.internal", admission::kExternal, "admin,velid.external"},
        Case{"admin, velid.internal", std::nullopt, "admin"}, Case{"velid.internal", std::nullopt, std::nullopt},
        Case{std::nullopt, admission::kInternal, "velid.internal"}}) {
    Attributes a;
    if (c.before) a["velid.role"] = *c.before;
    admission::set_runtime_role(a, c.role);
    EXPECT_EQ(a.contains("velid.role") ? std::optional<std::string>(a["velid.role"]) : std::nullopt, c.after);
  }
  EXPECT_EQ(admission::CallerAdmission{}.foreign_attributes(), (Attributes{{"velid.role", "velid.external"}}));
  admission::CallerAdmission granted{admission::Granted{{"reader"}, {{"org", "o"}}}, true};
  EXPECT_EQ(granted.foreign_attributes(), (Attributes{{"org", "o"}, {"velid.role", "reader,velid.external"}}));
}

TEST(HeldResourcesTest, HeldAtAnEpochOrRefusedWithTheHeldEpoch) {
  held::HeldResources h;
  h.set("r", held::Held{5, std::nullopt, true});
  h.set("gone", held::Held{8, std::nullopt, false});
  // Keys and values pair up by position, so both inserts must keep the same order.
  const auto refusal = [](const std::string& name, std::string epoch) {
    RpcStatus s = RpcStatus::not_dispatched(9, "this node does not hold " + name);
    s.detail_keys.insert(s.detail_keys.end(), {"velid.lease.not_holder", "velid.lease.epoch"});
    s.detail_values.insert(s.detail_values.end(), {"true", std::move(epoch)});
    return s;
  };
  EXPECT_EQ(h.check("r", "5"), std::nullopt);
  EXPECT_EQ(h.check("r", "-3"), std::nullopt);  // counts as 0
  EXPECT_EQ(h.check("r", std::nullopt), std::nullopt);
  EXPECT_EQ(h.check("r", "6"), refusal("r", "5"));
  EXPECT_EQ(h.check("unknown", "1"), refusal("unknown", "0"));
  // Set with 8 but reported as 0, the same as a name that was not set.
  EXPECT_EQ(h.check("gone", ""), refusal("gone", "0"));
  // The last entry is 2^64, one more than the result type holds; 2^64 - 1 still parses below.
  for (std::string_view bad : {"", "+", "-", "1a", "++1", "18446744073709551616"})
    EXPECT_EQ(held::parse_epoch(bad), 0U);
  EXPECT_EQ(held::parse_epoch("+7"), 7U);
  EXPECT_EQ(held::parse_epoch("18446744073709551615"), UINT64_MAX);
}

}  // namespace
}  // namespace velid::rpc::auth
