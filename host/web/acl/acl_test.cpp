/*
 * These tests drive the access list through its path-taking calls, with the clock passed in, so
 * expiry can be checked without waiting. Each test works on a list inside its own scratch folder,
 * either built by grants or written as raw text, and then checks both the calls' results and the
 * bytes on disk. Together they pin down expiry, replacement, ordering, the JSON layout, tolerance
 * of bad records and refusal to overwrite a damaged file. The last test starts two real processes
 * on one list, because the locking has to hold between processes.
 */
#include "host/web/acl/acl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

extern char** environ;  // NOLINT

namespace tavric_host::acl {
namespace {

namespace fs = std::filesystem;
using authz::AccessMode;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Passed as "now" or as its base, so expected expiries are plain sums: a grant of 600 must end at
// 1,800,000,600.
constexpr std::uint64_t kNow = 1'800'000'000;

// The two zeros are the expiry and grant times, which the grant fills in from its duration and
// clock: FileFormat passes 5 and kNow and reads back 1800000005 and 1800000000. The last value is
// the schema version; RecordDecoding shows that the mode and audio fields count only with version
// 1.
Entry account(const std::string& subject, AccessMode mode = AccessMode::Control, bool audio = true) {
  return Entry{subject + "@example.com", "velid", subject, 0, 0, mode, audio, 1};
}

// Keeps only the permission bits, so the result compares directly with an octal mode. A failed
// stat is recorded as a test failure, and the struct is zeroed beforehand so there is still a
// defined value to return.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

class AclTest : public ::testing::Test {
 protected:
  // The fixture does not create the "state" folder. A test that grants without calling write()
  // first therefore also checks that the grant makes the missing parent folder.
  fs::path file() const { return dir_.path() / "state" / "acl.json"; }
  // Puts arbitrary text at the list's path, bypassing the grant code, so tests can plant records
  // that a grant would not write. Binary mode and truncation make the file hold exactly these
  // bytes, which the corrupt-file test compares afterwards.
  void write(std::string_view text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
  }
  std::string contents() const { return test_support::read_file(file()); }
  test_support::ScratchDir dir_{"tavric-acl"};
};

TEST_F(AclTest, GrantLookUpReplaceAndRevoke) {
  // No list exists yet: a lookup on a missing file is a plain "no decision".
  EXPECT_FALSE(check_decision_at(file(), "velid", "a", kNow).has_value());
  EXPECT_EQ(*grant_scoped_at(file(), account("a"), 600, kNow), kNow + 600);
  EXPECT_EQ(check_decision_at(file(), "velid", "a", kNow + 599),
            (StoredDecision{kNow + 600, AccessMode::Control, true}));
  EXPECT_FALSE(check_decision_at(file(), "velid", "a", kNow + 600).has_value());  // the expiry second is expired
  // The key is provider and subject together, so the same subject under another provider finds
  // nothing.
  EXPECT_FALSE(check_decision_at(file(), "google", "a", kNow).has_value());
  EXPECT_EQ(mode_of(file()), 0600U);
  EXPECT_EQ(mode_of(file().string() + ".lock"), 0600U);

  // A new grant replaces the record, even with less.
  ASSERT_TRUE(grant_scoped_at(file(), account("a", AccessMode::View, false), 60, kNow + 10).has_value());
  // The new expiry is counted from the second grant, kNow + 10 + 60, although the first one ran
  // until kNow + 600. Mode and audio shrink too, so nothing is merged from the old record.
  EXPECT_EQ(check_decision_at(file(), "velid", "a", kNow + 10), (StoredDecision{kNow + 70, AccessMode::View, false}));
  EXPECT_EQ(*grant_scoped_at(file(), account("b"), kPreauthorizeSecs, kNow), kNow + kPreauthorizeSecs);
  // The sum saturates. Plain 64-bit addition would wrap round to kNow - 1, turning the longest
  // possible grant into one that has already expired.
  EXPECT_EQ(*grant_scoped_at(file(), account("c"), std::numeric_limits<std::uint64_t>::max(), kNow),
            std::numeric_limits<std::uint64_t>::max());
  auto all = list_at(file());
  ASSERT_EQ(all.size(), 3U);
  // "a" was granted again at kNow + 10 while "b" and "c" date from kNow, so it must come last
  // although it was the first one added. The order of the two equal times is left unchecked.
  EXPECT_EQ(all.back().subject, "a");  // by granted_unix

  ASSERT_TRUE(revoke_at(file(), "velid", "a").has_value());
  EXPECT_FALSE(check_decision_at(file(), "velid", "a", kNow + 10).has_value());
  EXPECT_EQ(list_at(file()).size(), 2U);
  // Finished grants and revokes may leave the list and its lock file in the folder, but no file
  // whose name starts with ".acl-".
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith(".acl-")));
  }
}

TEST_F(AclTest, FileFormat) {
  // "b" is granted first but with the later time, so the expected text, with "a" on top, proves
  // that the file is sorted by grant time and not by insertion.
  ASSERT_TRUE(grant_scoped_at(file(), account("b", AccessMode::View, false), 5, kNow + 1).has_value());
  ASSERT_TRUE(grant_scoped_at(file(), account("a"), 5, kNow).has_value());
  EXPECT_EQ(contents(), R"([
  {
    "email": "a@example.com",
    "provider": "velid",
    "subject": "a",
    "auth_expiry_unix": 1800000005,
    "granted_unix": 1800000000,
    "mode_ceiling": "Control",
    "audio_receive_allowed": true,
    "schema_version": 1
  },
  {
    "email": "b@example.com",
    "provider": "velid",
    "subject": "b",
    "auth_expiry_unix": 1800000006,
    "granted_unix": 1800000001,
    "mode_ceiling": "View",
    "audio_receive_allowed": false,
    "schema_version": 1
  }
])");
  ASSERT_TRUE(revoke_at(file(), "velid", "a").has_value());
  ASSERT_TRUE(revoke_at(file(), "velid", "b").has_value());
  // Removing the last record leaves an empty array rather than deleting the file, so the next
  // reader still finds valid JSON.
  EXPECT_EQ(contents(), "[]");
}

TEST_F(AclTest, RecordDecoding) {
  const std::string base = R"("email":"e","provider":"velid","subject":"s","auth_expiry_unix":10,"granted_unix":5)";
  struct Case {
    std::string members;
    std::optional<std::pair<AccessMode, bool>> read;  // none: skipped
  };
  // Without a schema version, or with version 0, a record gets the least access, View without
  // audio, even if it claims Control. Version 1 honours both fields and falls back to the same
  // minimum when they are absent. A misspelt mode, a wrong type, another version, a missing
  // subject, or a negative or fractional time rejects the whole record.
  const Case cases[] = {
      {base, std::pair{AccessMode::View, false}},
      {base + R"(,"mode_ceiling":"Control","audio_receive_allowed":true)", std::pair{AccessMode::View, false}},
      {base + R"(,"schema_version":0,"mode_ceiling":"Control")", std::pair{AccessMode::View, false}},
      {base + R"(,"schema_version":1,"mode_ceiling":"Control","audio_receive_allowed":true)",
       std::pair{AccessMode::Control, true}},
      {base + R"(,"schema_version":1)", std::pair{AccessMode::View, false}},
      {base + R"(,"schema_version":1,"mode_ceiling":"control")", std::nullopt},
      {base + R"(,"schema_version":1,"audio_receive_allowed":"yes")", std::nullopt},
      {base + R"(,"schema_version":2)", std::nullopt},
      {base + R"(,"schema_version":-1)", std::nullopt},
      {R"("email":"e","provider":"velid","auth_expiry_unix":10,"granted_unix":5)", std::nullopt},
      {R"("email":"e","provider":"velid","subject":"s","auth_expiry_unix":-10,"granted_unix":5)", std::nullopt},
      {R"("email":"e","provider":"velid","subject":"s","auth_expiry_unix":1.5,"granted_unix":5)", std::nullopt},
      {R"("email":1,"provider":"velid","subject":"s","auth_expiry_unix":10,"granted_unix":5)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = decode_record_text("{" + c.members + "}");
    // Has to be fatal: the checks below dereference c.read, which is empty for rejected records.
    ASSERT_EQ(entry.has_value(), c.read.has_value()) << c.members;
    if (entry) {
      EXPECT_EQ(entry->mode_ceiling, c.read->first) << c.members;
      EXPECT_EQ(entry->audio_receive_allowed, c.read->second) << c.members;
    }
  }
}

TEST_F(AclTest, ARevokeRewritesDroppingMalformedRecordsAndDuplicates) {
  // The first and third records share one key. The first has no schema version and would read as
  // View, so finding Control below shows that the third was used.
  write(R"([{"email":"old","provider":"velid","subject":"s","auth_expiry_unix":1900000000,"granted_unix":1},
            {"email":"bad","provider":"velid"},
            {"email":"new","provider":"velid","subject":"s","auth_expiry_unix":1900000000,"granted_unix":2,
             "schema_version":1,"mode_ceiling":"Control"}])");
  EXPECT_EQ(check_decision_at(file(), "velid", "s", kNow)->mode_ceiling, AccessMode::Control);  // the later wins
  // Revoking someone who is not listed succeeds and still rewrites the file, which is what clears
  // out the bad record and the older duplicate.
  ASSERT_TRUE(revoke_at(file(), "velid", "nobody").has_value());
  auto all = list_at(file());
  ASSERT_EQ(all.size(), 1U);
  EXPECT_EQ(all[0].email, "new");
  EXPECT_THAT(contents(), ::testing::Not(HasSubstr("bad")));
}

TEST_F(AclTest, ACorruptFileIsNeverReplaced) {
  // A wrong top-level type, an empty file, a cut-off array and bytes that are not JSON. Lookups
  // treat all four as an empty list, while grants and revokes must fail, since writing would
  // destroy whatever could still be recovered.
  const std::string cases[] = {R"({"not":"an array"})", "", "[{\"email\":", "\xff\xfe"};
  for (const auto& text : cases) {
    write(text);
    EXPECT_FALSE(check_decision_at(file(), "velid", "a", kNow).has_value());
    EXPECT_TRUE(list_at(file()).empty());
    auto granted = grant_scoped_at(file(), account("a"), 60, kNow);
    ASSERT_FALSE(granted.has_value());
    EXPECT_THAT(granted.error(), StartsWith("acl: prior file corrupt: "));
    auto revoked = revoke_at(file(), "velid", "a");
    ASSERT_FALSE(revoked.has_value());
    EXPECT_THAT(revoked.error(), StartsWith("acl: prior file corrupt: "));
    EXPECT_EQ(contents(), text);  // byte for byte
  }
  // Unreadable (a folder at the path): refused too, nothing replaced.
  fs::remove(file());
  fs::create_directory(file());
  auto granted = grant_scoped_at(file(), account("a"), 60, kNow);
  ASSERT_FALSE(granted.has_value());
  EXPECT_THAT(granted.error(), StartsWith("acl: prior file unreadable"));
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(AclTest, TwoProcessesGrantingAtOnceLoseNothing) {
  // Each of the 1,000 grants flushes the file and its folder; in memory
  // (/dev/shm, when there is one) those flushes cost nothing, the locking
  // and renaming are the same.
  std::optional<test_support::ScratchDir> shm;
  if (::access("/dev/shm", W_OK) == 0) {
    const char* saved = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): before any thread
    ::setenv("TMPDIR", "/dev/shm", 1);          // NOLINT(concurrency-mt-unsafe)
    // TMPDIR is changed just around this construction and restored before the children start, so
    // they inherit the usual environment.
    shm.emplace("tavric-acl-two");
    if (saved != nullptr) {
      ::setenv("TMPDIR", saved, 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    }
  }
  const fs::path list = (shm ? shm->path() : dir_.path()) / "acl.json";
  const std::string tool = ACL_GRANT_TOOL;
  pid_t pids[2] = {-1, -1};
  // Different prefixes keep the accounts apart, p0 to p499 and q0 to q499, so a missing record can
  // only come from one process overwriting the other's work.
  const char* prefixes[] = {"p", "q"};
  std::string path = list.string();
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> args = {tool, path, prefixes[i], "500"};
    // These pointers refer to the strings in args, which must stay unchanged until the spawn
    // returns. The extra slot is for the terminating null pointer.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pids[i], tool.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  // Waiting starts once both children have been spawned; waiting inside the spawn loop would run
  // them one after the other and test no contention.
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // An independent JSON parser counts the distinct keys and then the records. Two equal counts of
  // 1000 mean that no grant was lost and none was stored twice.
  auto counted = test_support::run_command({"python3", "-c",
                                            "import json,sys; d=json.load(open(sys.argv[1])); "
                                            "print(len({(r['provider'], r['subject']) for r in d}), len(d))",
                                            path});
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  EXPECT_EQ(counted.out, "1000 1000\n");
  EXPECT_EQ(mode_of(list), 0600U);
}

}  // namespace
}  // namespace tavric_host::acl
