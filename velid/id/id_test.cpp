/*
 * Pins down how keys and ids are read, printed, derived and stored in key files. counting() and
 * hex_text() are one key in two forms, and most checks compare one with the other. Error messages
 * are compared in full, so a reworded message fails here. The key file tests each get a fresh
 * fixture with a scratch folder and that same key, and they look at what is left on disk as well
 * as at the result.
 */
#include "velid/id/id.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace velid::id {
namespace {

namespace fs = std::filesystem;

// The hex form of counting().
std::string hex_text() { return "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"; }

std::string invalid_text(const error::Error& e) {
  const auto* a = e.get<error::InvalidArgument>();
  // An error of another kind becomes a text that matches no expected message, so the comparison
  // fails and shows what came instead of dereferencing null.
  return a ? a->text : "not an invalid argument: " + e.display();
}

// The bytes 0 to 31 in order, so a swapped or missing byte shows. hex_text() must change along
// with it.
Bytes32 counting() {
  Bytes32 b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(SecretKeyHexTest, ReadsTrimmedTextOfEitherCaseAndRefusesWithoutQuotingTheSecret) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted as counting()
  };
  std::string upper = hex_text();
  // The cast matters because toupper is undefined for negative char values. Digits pass through
  // unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad = hex_text();
  // The length stays 64, so this text gets past the length check and fails in the decoder, at the
  // second digit of the third pair.
  bad[5] = 'x';
  // Lengths are counted after trimming: the four spaces around the 65-digit text do not appear in
  // its message.
  const Case cases[] = {
      {hex_text(), ""},
      {" \t" + hex_text() + "\r\n", ""},
      {"\xC2\xA0" + upper + "\xE2\x80\x83", ""},  // no-break space and em space
      {hex_text().substr(1), "secret key must be 64 hex characters, got 63"},
      {"  " + hex_text() + "0  ", "secret key must be 64 hex characters, got 65"},
      {"", "secret key must be 64 hex characters, got 0"},
      {bad, "secret key is not hex: Invalid character at position 5"},
  };
  for (const Case& c : cases) {
    auto key = SecretKey::from_hex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << c.text << ": " << key.error().display();
      EXPECT_EQ(key->bytes(), counting());
      // The output is lower case even for the upper-case input.
      EXPECT_EQ(key->to_hex(), hex_text());
    } else {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(invalid_text(key.error()), c.error);
      EXPECT_EQ(key.error().display(), "invalid argument: " + c.error);
    }
  }
}

// The last two cases keep the length at 64, so they get past the odd-length check and fail on a
// character. The leading space is refused here, where a secret key would have it trimmed.
TEST(NamespaceIdHexTest, DecodesExactlyAndNamesTheFault) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {hex_text(), ""},
      {hex_text() + "\n", "Odd number of digits"},
      {hex_text().substr(2), "namespace id must be 32 bytes"},
      {hex_text().substr(1), "Odd number of digits"},
      {"0g" + hex_text().substr(2), "Invalid character 'g' at position 1"},
      {" " + hex_text().substr(1), "Invalid character ' ' at position 0"},
  };
  for (const auto& c : cases) {
    auto id = NamespaceId::from_hex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().display();
      EXPECT_EQ(id->to_hex(), hex_text());
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(invalid_text(id.error()), c.error);
    }
  }
}

TEST(NamespaceSecretTest, IdIsTheStandardEd25519PublicKey) {
  // RFC 8032, test 1: the seed 9d61b1...7f60 has the public key d75a98...511a.
  auto seed = NamespaceId::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // NamespaceId serves only as a hex decoder here; the 32 bytes it yields are the seed, not an id.
  ASSERT_TRUE(seed);
  EXPECT_EQ(NamespaceSecret(seed->bytes()).id().to_hex(),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  // And the same as PyNaCl derives for the same 32 bytes, when it is installed.
  const std::string python = "/usr/bin/python3";
  auto probe = test_support::run_command({python, "-c", "import nacl.signing"});
  // The skip ends the test at this point, after the published key has already been checked.
  if (probe.exit_code != 0) GTEST_SKIP() << "python3-nacl is not installed";
  // bytes(range(32)) is the same seed as counting().
  auto r = test_support::run_command(
      {python, "-c", "import nacl.signing as s; print(s.SigningKey(bytes(range(32))).verify_key.encode().hex())"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The newline is added because Python's print ends its output with one.
  EXPECT_EQ(NamespaceSecret(counting()).id().to_hex() + "\n", r.out);
}

TEST(TextIdTest, AnyTextParsesAndPrintsBackUnchanged) {
  // Empty text, text that is not hex and upper case all come back as given, because parse neither
  // checks nor normalises.
  for (std::string_view text : {"", "not hex at all", "ABC"}) {
    EXPECT_EQ(NodeId::parse(text).to_string(), text);
    EXPECT_EQ(AuthorId::parse(text).to_string(), text);
    EXPECT_EQ(Hash::parse(text).to_string(), text);
  }
  // The three values differ from each other, so a field copied to the wrong place is noticed.
  NodeAddr a{"id", {"10.0.0.1:4", "[::1]:5"}, "https://r:1"};
  auto core = a.to_core();
  EXPECT_EQ(core.endpoint_id, "id");
  EXPECT_EQ(core.direct_addresses, a.direct_addresses);
  EXPECT_EQ(core.relay_url, a.relay_url);
}

class KeyFileTest : public ::testing::Test {
 protected:
  test_support::ScratchDir dir_{"velid-key-file"};
  SecretKey key_{counting()};
};

TEST_F(KeyFileTest, WritesSixtyFiveOwnerOnlyBytesAndReadsThemBack) {
  const fs::path path = dir_.path() / "new" / "deeper" / "node.key";
  // A missing file is a success that holds no key, not an error: the star opens the result and the
  // empty optional inside it tests false.
  EXPECT_FALSE(*SecretKey::read_file_if_exists(path));
  EXPECT_FALSE(fs::exists(path.parent_path())) << "reading creates nothing";

  ASSERT_TRUE(key_.write_file(path));
  // 64 digits and a line feed make the 65 bytes. Reading the file back works because from_hex
  // trims the line feed.
  EXPECT_EQ(test_support::read_file(path), hex_text() + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Only the key file is left: the temporary beside it is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  auto back = SecretKey::read_file_if_exists(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, key_);
}

TEST_F(KeyFileTest, NeverReplacesAFile) {
  // The old content is not even a valid key, and it must still survive.
  const std::string path = dir_.write("node.key", "keep me");
  auto r = key_.write_file(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(invalid_text(r.error()), "secret key file " + path + ": File exists");
  EXPECT_EQ(test_support::read_file(path), "keep me");
  // Just the old file is there, so the refused write left no temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(KeyFileTest, BadFilesFailWithTheirPathAndNeverTheSecret) {
  std::string secretish = hex_text();
  // Replacing one digit keeps 64 characters, so the fault reported is the character and not the
  // length.
  secretish[10] = 'z';
  const std::string bad = dir_.write("bad.key", secretish + "\n");
  const std::string short_key = dir_.write("short.key", hex_text().substr(3));
  // The bytes FF and FE never occur in valid UTF-8.
  const std::string not_utf8 = dir_.write("binary.key", "\xff\xfe");
  const std::string folder = (dir_.path() / "folder").string();
  fs::create_directory(folder);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {bad, "secret key file " + bad + ": invalid argument: secret key is not hex: Invalid character at position 10"},
      {short_key, "secret key file " + short_key + ": invalid argument: secret key must be 64 hex characters, got 61"},
      {not_utf8, "secret key file " + not_utf8 + ": stream did not contain valid UTF-8"},
      {folder, "secret key file " + folder + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto r = SecretKey::read_file_if_exists(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(invalid_text(r.error()), c.error);
    // The ten digits before the bad one would show up if a message quoted the text of the key.
    EXPECT_EQ(r.error().display().find(secretish.substr(0, 10)), std::string::npos);
  }
  // Root can read a file whatever its mode, so this case would not fail for root.
  if (::geteuid() != 0) {
    const std::string locked = dir_.write("locked.key", hex_text());
    ::chmod(locked.c_str(), 0);
    auto r = SecretKey::read_file_if_exists(locked);
    ASSERT_FALSE(r);
    EXPECT_EQ(invalid_text(r.error()), "secret key file " + locked + ": Permission denied");
  }
}

TEST_F(KeyFileTest, AFailedWriteLeavesNothingInTheWay) {
  // Files of this process may hold 10 bytes: the key's write fails midway.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with "File too large" instead.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const fs::path path = dir_.path() / "node.key";
  auto r = key_.write_file(path);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  // The checks on the result wait until the limit and the signal handler are restored; a failed
  // ASSERT returns at once and would otherwise leave both changed for later tests.
  ASSERT_FALSE(r);
  EXPECT_EQ(invalid_text(r.error()), "secret key file " + path.string() + ": File too large");
  EXPECT_TRUE(fs::is_empty(dir_.path())) << "neither the name nor a temporary is left";
  // So the next start writes the key.
  EXPECT_TRUE(key_.write_file(path));
  EXPECT_EQ(*SecretKey::read_file_if_exists(path), key_);
}

}  // namespace
}  // namespace velid::id
