/*
 * Checks SessionStore and the codes and texts of SessionError through a helper that counts factory
 * calls. Within a test the steps build on sessions left by earlier ones, so their order matters.
 */
#include "velid/rpc/sessions.h"

#include <gtest/gtest.h>

#include "velid/rpc/server/service.h"

namespace velid::rpc::sessions {
namespace {

// Serves only as an instance to store; these tests never dispatch to it.
class Stub final : public server::ServiceDispatch {
 public:
  std::string name() const override { return "S"; }
  std::int32_t version() const override { return 1; }
  platform::runtime::Task<void> dispatch(std::string /*method*/, server::Call /*call*/) override { co_return; }
};

ServiceKey key_a() { return {"A", 1}; }
ServiceKey key_b() { return {"B", 1}; }

struct Store {
  // The tests on this store hold at most two pairs open per connection, so the limit of 4 does not
  // interfere with them.
  SessionStore store{4};
  int made = 0;
  // Captures this and so counts into the Store it was built in; the mutex inside SessionStore
  // already keeps a Store from being copied or moved.
  SessionFactory factory = [this]() -> std::expected<SessionInstance, SessionError> {
    ++made;
    return SessionInstance(std::make_shared<Stub>());
  };
  // Turns the result round: nullopt means the session was resolved, anything else is the refusal.
  std::optional<SessionError> open(std::uint64_t conn, const ServiceKey& key, std::int32_t id,
                                   const std::optional<std::string>& who = std::nullopt) {
    auto r = store.resolve_connection(conn, key, id, who, factory);
    if (r) return std::nullopt;
    return r.error();
  }
};

TEST(SessionStoreTest, IdsOpenOnlyWhileTheyAreTheNewest) {
  Store s;
  EXPECT_EQ(s.open(1, key_a(), 5), std::nullopt);
  EXPECT_EQ(s.open(1, key_a(), 5), std::nullopt);  // the same session
  // Still 1 after two calls, so the second was served from the map and not by the factory.
  EXPECT_EQ(s.made, 1);
  auto closed = s.open(1, key_a(), 3);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status(),
            RpcStatus::error(5, "session 3 was previously opened on this connection and is now closed"));
  EXPECT_EQ(s.open(1, key_a(), 6), std::nullopt);
  // After A opened 6, B's 6 is closed while A's keeps working.
  EXPECT_EQ(s.open(1, key_b(), 6)->kind, SessionError::Kind::Closed);
  EXPECT_EQ(s.open(1, key_a(), 6), std::nullopt);
  EXPECT_EQ(s.open(1, key_a(), -1)->kind, SessionError::Kind::Closed);
  EXPECT_TRUE(s.store.has_session(1, key_a(), 6));
  EXPECT_FALSE(s.store.has_session(1, key_b(), 6));
}

TEST(SessionStoreTest, TheLimitCountsPairsPerConnection) {
  Store s;
  // A separate store with the default limit; s lends only its factory.
  SessionStore store;
  EXPECT_EQ(store.max_sessions_per_connection(), 1024U);
  // Ids must rise, because each new pair needs an id above the last. Even ids go to A and odd ones
  // to B, 512 each, which shows that the limit adds up all services of the connection.
  for (std::int32_t id = 1; id <= 1024; ++id) {
    const auto& key = id % 2 == 0 ? key_a() : key_b();
    ASSERT_TRUE(store.resolve_connection(1, key, id, std::nullopt, s.factory).has_value()) << id;
  }
  // 1025 is above highest, so it passes the closed check and meets the limit.
  auto full = store.resolve_connection(1, key_a(), 1025, std::nullopt, s.factory);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().status(),
            RpcStatus::not_dispatched(8, "session limit reached (max_sessions_per_connection=1024)"));
  EXPECT_TRUE(store.resolve_connection(2, key_a(), 1025, std::nullopt, s.factory).has_value());  // another connection
  EXPECT_EQ(store.close_connection(1), 1024U);
}

TEST(SessionStoreTest, OwnersClosesAndClaims) {
  Store s;
  EXPECT_EQ(s.open(1, key_a(), 2, "alice"), std::nullopt);
  EXPECT_EQ(s.open(1, key_a(), 2, "bob")->status(),
            RpcStatus::error(7, "session 2 belongs to another principal on this connection"));
  EXPECT_EQ(s.open(1, key_a(), 2), std::nullopt);  // a call without a principal is not checked
  // The refused close must leave the session open, as has_session confirms below.
  auto anonymous_close = s.store.close_session(1, 2, std::nullopt);
  EXPECT_EQ(anonymous_close.error().kind, SessionError::Kind::NotOwner);
  EXPECT_EQ(anonymous_close.error().status().code, 7);
  EXPECT_TRUE(s.store.has_session(1, key_a(), 2));
  EXPECT_EQ(s.store.close_session(1, 2, "alice"), 1U);

  // Closing an id no call used blocks it and every lower one.
  EXPECT_EQ(s.store.close_session(1, 7, std::nullopt), 0U);
  EXPECT_EQ(s.open(1, key_a(), 7)->kind, SessionError::Kind::Closed);
  EXPECT_EQ(s.open(1, key_a(), 6)->kind, SessionError::Kind::Closed);
  EXPECT_EQ(s.open(1, key_a(), 8), std::nullopt);
  // On a connection without sessions nothing is blocked.
  EXPECT_EQ(s.store.close_session(9, 7, std::nullopt), 0U);
  EXPECT_EQ(s.open(9, key_a(), 7), std::nullopt);

  // A session opened before its caller was known is claimed by the first principal.
  EXPECT_EQ(s.open(3, key_a(), 1), std::nullopt);
  EXPECT_EQ(s.store.claim(3, key_a(), 1, "carol"), std::nullopt);
  EXPECT_EQ(s.store.claim(3, key_a(), 1, "dave")->kind, SessionError::Kind::NotOwner);
  EXPECT_EQ(s.store.claim(3, key_b(), 1, "dave"), std::nullopt);  // unknown: nothing changes

  // Version 2 does not match the open sessions of version 1.
  EXPECT_EQ(s.store.drop_services({{"A", 2}}), 0U);
  // The three are id 8 on connection 1, id 7 on connection 9 and id 1 on connection 3.
  EXPECT_EQ(s.store.drop_services({key_a()}), 3U);
  // Connection 1 still has its entry, but no session is left in it.
  EXPECT_EQ(s.store.close_connection(1), 0U);
  EXPECT_EQ(check_shared("S", 4)->status(), RpcStatus::error(9, "service 'S' is SHARED but call carried sessionId=4"));
  EXPECT_EQ(check_shared("S", 0), std::nullopt);
  EXPECT_EQ(SessionError::session_required("S").status(),
            RpcStatus::error(9, "service 'S' is SESSION-scoped; call must carry a non-zero sessionId"));
}

}  // namespace
}  // namespace velid::rpc::sessions
