/*
 * Exercises the grant store against real documents and real files in a scratch folder. The first
 * tests cover the secret file and its marker: creation, reopening, and the conditions under which
 * opening is refused. The later ones write grants through the store, or straight into the document
 * behind its back, and compare what reading and listing return. Log output is captured throughout,
 * so tests can also check what was reported and what was kept out of the log.
 */
#include "host/web/authz_store/grant_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/base64.h"
#include "platform/log/log.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::authz_store {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using authz::AccessMode;
using authz::GrantId;
using authz::GrantRecord;
using ::testing::HasSubstr;

// Fixed, so that expiry times, and with them whole grants, are the same on each call.
constexpr std::uint64_t kNow = 1'800'000'000;

// Apart from the id and the pop flag all fields are constant, so two calls with the same arguments
// compare equal and a stored grant can be checked against a fresh one. Without pop the grant is
// view-only and has no thumbprint, which is the form the store refuses.
GrantRecord grant(std::string_view id_hex, bool pop = true) {
  return *GrantRecord::create(*GrantId::from_hex(id_hex), "velid", "https://issuer", "sub", "edge-s",
                              pop ? AccessMode::Control : AccessMode::View, true, pop,
                              pop ? std::optional<std::string>("thumb") : std::nullopt, kNow, kNow + 3600, kNow + 3600,
                              1);
}

// Each id is 32 hex digits. Their alphabetical order matters where a test expects kA to be listed
// before kC.
const std::string kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";  // NOLINT(cert-err58-cpp): a test constant
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";  // NOLINT(cert-err58-cpp): a test constant
const std::string kC = "cccccccccccccccccccccccccccccccc";  // NOLINT(cert-err58-cpp): a test constant

// The mask drops the file type bits, leaving the permission bits to compare with values such as
// 0600.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// The temporary stream is closed at the end of its statement, so the text is on file before the
// permissions change. Setting them explicitly makes the mode independent of the process umask.
void write_file(const fs::path& path, std::string_view text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

class GrantStoreTest : public ::testing::Test {
 protected:
  // Records from trace level up, so a check that something was never logged covers the most
  // detailed messages too.
  GrantStoreTest() {
    log_ = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("trace").value());
  }
  // The receiver is global to the process; putting the default back keeps one test's recorder from
  // collecting the next test's lines.
  ~GrantStoreTest() override { platform::log::testing::reset_global(); }

  std::unique_ptr<platform::docs::Store> docs() { return std::move(*platform::docs::Store::open({})); }
  fs::path secret() const { return dir_.path() / "grants.ns.key"; }
  fs::path marker() const { return dir_.path() / "grants.ns.nsid"; }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log_;
  test_support::ScratchDir dir_{"tavric-grants"};
  // The write locks of the stores each test opens, as their owner keeps them.
  GrantWriteLocks locks_;
  // A current-thread runtime: spawned tasks take turns with the test body, which the lock test
  // relies on when it yields.
  rt::Runtime runtime_ = rt::Runtime::current_thread();
};

TEST_F(GrantStoreTest, FirstStartMakesSecretAndMarkerAndARestartOpensTheSameNamespace) {
  auto docs_a = docs();
  auto first = VelidGrantStore::open_in(*docs_a, locks_, dir_.path(), false);
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::string secret_text = test_support::read_file(secret());
  // 32 bytes make 11 groups of up to three, each written as four characters, hence 44; the exact
  // size also shows that no newline is added.
  EXPECT_EQ(secret_text.size(), 44U);
  EXPECT_EQ(platform::crypto::base64_decode(secret_text)->size(), 32U);
  EXPECT_EQ(mode_of(secret()), 0600U);
  EXPECT_EQ(test_support::read_file(marker()), (*first)->namespace_id().to_hex());
  EXPECT_EQ(mode_of(marker()), 0600U);
  // No temporary file may remain once the secret and marker have been published.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".tmp.")));
  }

  // A second documents store plays the part of the restart, so the matching namespace has to come
  // from the files in the folder.
  auto docs_b = docs();
  auto second = VelidGrantStore::open_in(*docs_b, locks_, dir_.path(), false);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ((*second)->namespace_id(), (*first)->namespace_id());
  EXPECT_EQ(test_support::read_file(secret()), secret_text);

  auto device = VelidGrantStore::open_in(*docs_b, locks_, dir_.path(), true);
  ASSERT_TRUE(device.has_value()) << device.error();
  EXPECT_NE((*device)->namespace_id(), (*first)->namespace_id());
  EXPECT_TRUE(fs::exists(dir_.path() / "device-access-grants.ns.nsid"));

  // Neither the secret nor its Base64 text is ever logged.
  for (const auto& line : log_->lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr(secret_text))) << line;
}

// The marker can be derived from the secret, so losing it is harmless and it is written again. A
// marker naming another namespace stops the opening, because the two files then disagree about
// where the grants are.
TEST_F(GrantStoreTest, TheMarkerIsRecreatedFromTheSecretButNeverContradicted) {
  auto store = docs();
  auto first = VelidGrantStore::open_in(*store, locks_, dir_.path(), false);
  ASSERT_TRUE(first.has_value());
  const std::string id = (*first)->namespace_id().to_hex();
  fs::remove(marker());
  ASSERT_TRUE(VelidGrantStore::open_in(*store, locks_, dir_.path(), false).has_value());
  EXPECT_EQ(test_support::read_file(marker()), id);

  // 64 hex digits have the form of a namespace id, so the refusal is about the mismatch and not
  // the format. The newline written after them does not appear in the expected message.
  const std::string other(64, 'e');
  write_file(marker(), other + "\n");
  auto refused = VelidGrantStore::open_in(*store, locks_, dir_.path(), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "grant namespace marker " + marker().string() + " records " + other +
                                 " but the secret is for namespace " + id);
}

// With its secret gone the recorded namespace cannot be opened. Making a new secret would give an
// empty namespace, so opening must fail and leave the marker as it was.
TEST_F(GrantStoreTest, AMissingSecretWithItsMarkerIsRefusedAndNothingIsCreated) {
  auto store = docs();
  ASSERT_TRUE(VelidGrantStore::open_in(*store, locks_, dir_.path(), false).has_value());
  fs::remove(secret());
  const std::string recorded = test_support::read_file(marker());
  auto refused = VelidGrantStore::open_in(*store, locks_, dir_.path(), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "grant namespace secret " + secret().string() +
                                 " is missing but its init marker exists — refusing to initialise a NEW namespace "
                                 "(that would orphan every existing grant)");
  EXPECT_FALSE(fs::exists(secret()));
  EXPECT_EQ(test_support::read_file(marker()), recorded);
  // One file is left, the marker, so the refusal created neither a secret nor a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(GrantStoreTest, UnsafeOrUnreadableSecretsStopTheOpening) {
  // 31, 32 and 33 bytes all encode to 44 Base64 characters, so these cases are told apart by the
  // decoded length and not by the length of the text.
  const std::string b64_31 = platform::crypto::base64_encode(std::vector<std::uint8_t>(31, 7));
  const std::string b64_33 = platform::crypto::base64_encode(std::vector<std::uint8_t>(33, 7));
  const std::string b64_32 = platform::crypto::base64_encode(std::vector<std::uint8_t>(32, 7));
  struct Case {
    std::string text;
    fs::perms perms;
    std::string error_tail;
  };
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  // The first two cases hold a valid secret and fail on permissions alone: 600 plus group and
  // other read gives 644, 600 plus group write gives 620. The rest have good permissions and bad
  // content.
  const Case cases[] = {
      {b64_32, owner | fs::perms::group_read | fs::perms::others_read,
       " has unsafe permissions 644 (must be owner-only)"},
      {b64_32, owner | fs::perms::group_write, " has unsafe permissions 620 (must be owner-only)"},
      {b64_31, owner, " is unreadable"},
      {b64_33, owner, " is unreadable"},
      {"not base64 at all!", owner, " is unreadable"},
      {b64_32.substr(0, 43), owner, " is unreadable"},  // padding left off
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a file left by one cannot influence the next or the check for
    // a marker.
    test_support::ScratchDir dir("tavric-grants-bad");
    const fs::path path = dir.path() / "grants.ns.key";
    write_file(path, c.text, c.perms);
    auto store = docs();
    auto refused = VelidGrantStore::open_in(*store, locks_, dir.path(), false);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error(), "grant namespace secret " + path.string() + c.error_tail);
    EXPECT_EQ(test_support::read_file(path), c.text);  // never repaired
    EXPECT_FALSE(fs::exists(dir.path() / "grants.ns.nsid"));
  }
  test_support::ScratchDir dir("tavric-grants-dir");
  // A directory in the secret's place gets its own message, separate from the one for unreadable
  // content.
  fs::create_directory(dir.path() / "grants.ns.key");
  auto store = docs();
  EXPECT_EQ(VelidGrantStore::open_in(*store, locks_, dir.path(), false).error(),
            "grant namespace secret path " + (dir.path() / "grants.ns.key").string() + " is not a regular file");
  // Surrounding white space is allowed.
  test_support::ScratchDir spaced("tavric-grants-spaced");
  write_file(spaced.path() / "grants.ns.key", "  " + b64_32 + "\n");
  EXPECT_TRUE(VelidGrantStore::open_in(*store, locks_, spaced.path(), false).has_value());
}

TEST_F(GrantStoreTest, PublicationNeverOverwrites) {
  const fs::path target = dir_.path() / "once";
  ASSERT_TRUE(publish_atomically(target, "first", true).has_value());
  auto again = publish_atomically(target, "second", true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(test_support::read_file(target), "first");
  // A count of one shows that the losing attempt also cleared away whatever it had prepared.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// Follows grants through refusal, writing, revocation and listing in one store. The steps build on
// each other: kA stays in place while kB is revoked, and the listing depends on both.
TEST_F(GrantStoreTest, WritesReadsAndRevocations) {
  auto docs_store = docs();
  auto opened = VelidGrantStore::open_in(*docs_store, locks_, dir_.path(), false);
  ASSERT_TRUE(opened.has_value());
  auto& store = **opened;
  runtime_.block_on([&]() -> rt::Task<void> {
    auto non_pop = co_await store.put(grant(kA, false));
    EXPECT_EQ(non_pop.error(), "refusing to persist a non-PoP grant (§5.1: ephemeral only)");
    EXPECT_EQ((co_await store.put_new(grant(kA, false))).error(),
              "refusing to persist a non-PoP grant (§5.1: ephemeral only)");
    // The arrow reaches through the successful result to the optional inside, so this says that
    // the read worked and found nothing: the two refused writes left no trace.
    EXPECT_FALSE((co_await store.get(grant(kA).grant_id))->has_value());

    EXPECT_TRUE((co_await store.put(grant(kA))).has_value());
    // Writing the same grant again with put is allowed; put_new below reports false for a key that
    // is taken.
    EXPECT_TRUE((co_await store.put(grant(kA))).has_value());
    auto got = co_await store.get(grant(kA).grant_id);
    EXPECT_EQ(**got, grant(kA));

    EXPECT_EQ(*(co_await store.put_new(grant(kB))), true);
    EXPECT_EQ(*(co_await store.put_new(grant(kB))), false);
    EXPECT_TRUE((co_await store.revoke(grant(kB).grant_id)).has_value());
    EXPECT_FALSE((co_await store.get(grant(kB).grant_id))->has_value());
    EXPECT_EQ(*(co_await store.put_new(grant(kB))), false);                // a revoked id is never written again
    EXPECT_TRUE((co_await store.revoke(grant(kC).grant_id)).has_value());  // absent: fine

    // kB was revoked and kC never written, so kA is the one grant left.
    auto listed = co_await store.list_grants();
    EXPECT_EQ(*listed, std::vector<GrantRecord>{grant(kA)});
    EXPECT_TRUE((co_await store.revoke_all()).has_value());
    EXPECT_TRUE((co_await store.list_grants())->empty());
  }());
}

TEST_F(GrantStoreTest, ACorruptOrMisplacedEntryIsRefusedAndSkippedWithOneWarning) {
  auto docs_store = docs();
  auto opened = VelidGrantStore::open_in(*docs_store, locks_, dir_.path(), false);
  ASSERT_TRUE(opened.has_value());
  auto& store = **opened;
  // A direct handle on the store's own document lets the test write values that encode_grant would
  // refuse. The author must be the store's, since reads look up entries by that author.
  auto doc = *docs_store->open_namespace(store.namespace_id());
  auto author = *docs_store->default_author();
  auto raw_put = [&](const std::string& id, std::string_view value) {
    auto key = "grant/" + id;
    ASSERT_TRUE(doc->set(author, platform::crypto::as_bytes(key), platform::crypto::as_bytes(value)).has_value());
  };
  runtime_.block_on([&]() -> rt::Task<void> {
    EXPECT_TRUE((co_await store.put(grant(kA))).has_value());
    EXPECT_TRUE((co_await store.put(grant(kC))).has_value());
    co_return;
  }());
  // JSON cut off in the middle, so parsing fails.
  raw_put(kB, "{\"grant_id\":");
  const std::string dd(32, 'd');
  // A perfectly valid grant, filed under an id that is not its own; nothing but the comparison of
  // key and payload can catch it.
  raw_put(dd, authz::grant_to_json(grant(kA)));
  runtime_.block_on([&]() -> rt::Task<void> {
    auto corrupt = co_await store.get(*GrantId::from_hex(kB));
    EXPECT_THAT(corrupt.error(), HasSubstr("corrupt stored grant: "));
    auto misplaced = co_await store.get(*GrantId::from_hex(dd));
    EXPECT_EQ(misplaced.error(), "stored grant key/payload mismatch: key " + dd + " holds payload " + kA);
    auto listed = co_await store.list_grants();
    EXPECT_EQ(listed->size(), 2U);
    // An ASSERT macro returns with a plain return, which a coroutine does not allow, so the size
    // is checked again by hand before indexing.
    if (listed->size() != 2) co_return;
    EXPECT_EQ((*listed)[0], grant(kA));
    EXPECT_EQ((*listed)[1], grant(kC));
  }());
  std::size_t warnings = 0;
  for (const auto& event : log_->events()) {
    if (event.level == platform::log::Level::warn) {
      ++warnings;
      EXPECT_EQ(event.target, "tavric_host::authz_store");
      EXPECT_THAT(event.payload, HasSubstr("list_grants: skipping unreadable grant"));
    }
  }
  // The two direct reads above also failed, but they hand their errors to the caller and log
  // nothing, so the warnings come from the listing alone.
  EXPECT_EQ(warnings, 2U);  // the corrupt entry and the misplaced one, once each
}

// Two stores opened separately with the same folder and lock set must end up with one semaphore.
// The test takes its permit from outside and watches a write wait for it.
TEST_F(GrantStoreTest, StoresOfOneNamespaceShareTheirWriteLock) {
  auto docs_store = docs();
  auto a = VelidGrantStore::open_in(*docs_store, locks_, dir_.path(), false);
  auto b = VelidGrantStore::open_in(*docs_store, locks_, dir_.path(), false);
  ASSERT_TRUE(a && b);
  auto author = *docs_store->default_author();
  auto lock = locks_.lock_for((*a)->namespace_id(), author);
  // Compares pointers, so this is about being the same semaphore and not merely an equal one.
  EXPECT_EQ(lock, locks_.lock_for((*b)->namespace_id(), author));
  auto held = lock->try_acquire();
  ASSERT_TRUE(held.has_value());
  // While the lock is held, neither store's write can run.
  runtime_.block_on([&]() -> rt::Task<void> {
    // Writes through one store while the test later reads through the other, so the final check
    // also shows that both see the same document.
    auto write = rt::spawn((*b)->put(grant(kA)));
    // Gives the spawned write a turn, so it can get as far as waiting for the permit.
    co_await rt::yield_now();
    // The read completes although the permit is taken, since reads do not ask for it, and it finds
    // nothing because the write is still waiting.
    EXPECT_FALSE((co_await (*a)->get(grant(kA).grant_id))->has_value());
    // Gives the permit back; awaiting the write before this point would never finish.
    held->reset();
    EXPECT_TRUE((co_await write)->has_value());
    EXPECT_TRUE((co_await (*a)->get(grant(kA).grant_id))->has_value());
  }());
}

}  // namespace
}  // namespace tavric_host::authz_store
