/*
 * Checks the names, nonces and transcripts against results worked out separately. The friendly
 * name is tested first from hand-set hash bytes, which pins the word choice, then from whole keys
 * against an outside BLAKE3 tool driven by a Python script. The transcript is rebuilt piece by
 * piece and compared byte for byte.
 */
#include "tavric-saas-rpc/names.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/command.h"

namespace tavric_saas_rpc {
namespace {

// Deterministic, so a failing key can be rebuilt from its index: each byte is 17 more than the one
// before, mod 256. key_of(1) begins 131, 148, 165.
std::array<std::uint8_t, 32> key_of(unsigned i) {
  std::array<std::uint8_t, 32> key{};
  for (unsigned j = 0; j < key.size(); ++j) key[j] = static_cast<std::uint8_t>((i * 131U + j * 17U + (i >> 8)) & 0xFF);
  return key;
}

// High nibble first, two lower-case digits a byte (0xE9 gives "e9"), the form Python's
// bytes.fromhex reads back in the script below.
std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(FriendlyName, ChoosesFromTheHash) {
  std::array<std::uint8_t, 32> h{};
  h[0] = 0xFF;
  h[1] = 0xFF;  // 65,535 mod 48 = 15
  EXPECT_EQ(friendly_name_from_hash(h), "gentle-harbor-harbor");
  h[2] = 64 + 10;  // low six bits: 10
  h[4] = 63;
  EXPECT_EQ(friendly_name_from_hash(h), "gentle-otter-lotus");
  // Every byte outside the four that choose words is changed here, so the name must stay the same.
  auto other = h;
  other[3] = 0xAB;  // unused
  for (std::size_t i = 5; i < other.size(); ++i) other[i] = 0x5A;
  EXPECT_EQ(friendly_name_from_hash(other), friendly_name_from_hash(h));
  // The last adjective, index 47; the noun bytes still hold their earlier values.
  h[0] = 47;
  h[1] = 0;
  EXPECT_EQ(friendly_name_from_hash(h).substr(0, 7), "copper-");
  // "sage" is in both word lists, as adjective 35 and noun 37, so the same word can appear twice
  // in one name.
  h[0] = 35;
  h[2] = 37;
  EXPECT_EQ(friendly_name_from_hash(h), "sage-sage-lotus");
}

// Another BLAKE3 (b3sum) and the word lists written out again in Python give
// the same names for a thousand keys.
TEST(FriendlyName, AgreesWithB3sum) {
  if (!test_support::tool_available("b3sum")) GTEST_SKIP() << "b3sum is not installed";
  std::string keys;
  std::string want;
  for (unsigned i = 0; i < 1000; ++i) {
    keys += hex(key_of(i)) + "\n";
    want += friendly_name(key_of(i)) + "\n";
  }
  // The script writes each key to a file as raw bytes, since b3sum hashes file contents, and
  // hashes them all in one run. With --no-names the output is one digest per file in argument
  // order, which keeps the printed names in step with `want`.
  const std::string script =
      "import os, sys, subprocess, tempfile\n"
      "A = ('amber azure bold brave bright brisk calm clever coral cosmic crisp dapper eager fair fleet gentle '\n"
      "     'golden happy ivory jade jolly keen lively lunar merry mellow noble olive placid plucky proud quiet '\n"
      "     'rapid royal ruby sage scarlet silver sunny swift teal tidy vivid warm witty zesty cobalt "
      "copper').split()\n"
      "N = ('harbor falcon cedar river meadow summit canyon ember comet willow otter heron maple delta fjord grove '\n"
      "     'lagoon marsh pebble quartz raven spruce thistle vale birch cove dune elm fern glade isle kelp lark moss "
      "'\n"
      "     'oak pine reef sage tide wren aspen brook cliff drift field gust hill inlet knoll ledge mesa nook '\n"
      "     'orchard prairie ridge shoal trail vista wisp basin creek frost haven lotus').split()\n"
      "assert len(A) == 48 and len(N) == 64\n"
      "d = tempfile.mkdtemp()\n"
      "paths = []\n"
      "for i, k in enumerate(sys.argv[1].split()):\n"
      "    p = os.path.join(d, '%04d' % i)\n"
      "    open(p, 'wb').write(bytes.fromhex(k))\n"
      "    paths.append(p)\n"
      "out = subprocess.run(['b3sum', '--no-names'] + paths, check=True, capture_output=True, text=True).stdout\n"
      "for line in out.split():\n"
      "    h = bytes.fromhex(line)\n"
      "    print('%s-%s-%s' % (A[(h[0] + 256 * h[1]) % 48], N[h[2] % 64], N[h[4] % 64]))\n";
  auto r = test_support::run_command({"/usr/bin/python3", "-c", script, keys});
  // check=True turns a failing b3sum into a Python exception, so it shows up here as a nonzero
  // exit with its error text.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, want);
}

TEST(ConnectTranscript, NonceAndTranscriptBytes) {
  EXPECT_EQ(passkey_connect_nonce("abc", 0), "pk1.0.abc");
  const std::string random(64, 'f');
  EXPECT_EQ(passkey_connect_nonce(random, 300), "pk1.300." + random);

  std::array<std::uint8_t, 32> challenge{};
  // The bytes 0 to 31 all differ, so a shifted or reversed challenge would show.
  for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i);
  struct Case {
    std::string capability, host;
  };
  // Lengths count bytes, not characters: both accented texts are 5 bytes long, giving 87 in all.
  // The last literal is split because "d" and "e" are hex digits and would otherwise be taken into
  // the \xb6 escape.
  for (const auto& c : {Case{"", ""}, Case{"cap", "host-1"},
                        Case{"caf\xc3\xa9",
                             "n\xc3\xb6"
                             "de"}}) {
    auto bytes = pop_transcript(c.capability, challenge, c.host, 0x0102030405060708ULL);
    const std::size_t n = c.capability.size(), m = c.host.size();
    // The fixed part is 4 + 21 for the label, 4 for the capability length, 4 + 32 for the
    // challenge, 4 for the host length and 8 for the attempt: 77.
    ASSERT_EQ(bytes.size(), 77 + n + m);
    std::vector<std::uint8_t> want = {0, 0, 0, 21};
    want.insert(want.end(), kPopTranscriptLabel.begin(), kPopTranscriptLabel.end());
    want.insert(want.end(), {0, 0, 0, static_cast<std::uint8_t>(n)});
    want.insert(want.end(), c.capability.begin(), c.capability.end());
    want.insert(want.end(), {0, 0, 0, 32});
    want.insert(want.end(), challenge.begin(), challenge.end());
    want.insert(want.end(), {0, 0, 0, static_cast<std::uint8_t>(m)});
    want.insert(want.end(), c.host.begin(), c.host.end());
    want.insert(want.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(bytes, want);
  }
}

}  // namespace
}  // namespace tavric_saas_rpc
