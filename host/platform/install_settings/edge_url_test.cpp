/*
 * Runs edge_bootstrap_url over a table of inputs and reduces each result to a short string, so the
 * same rows can be compared with fixed expectations and with Node's URL parser. Hosts on which the
 * two deliberately differ have their own test outside the table. The last test covers the saved
 * copy, which goes through the same check after being read from a scratch folder.
 */
#include "host/platform/install_settings/edge_url.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "strict-json/write.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::install_settings {
namespace {

// "ok <url>", "parse" (no URL) or "rule" (a URL, but no HTTPS edge origin).
std::string outcome(std::string_view text) {
  auto url = edge_bootstrap_url(text);
  if (url) return "ok " + *url;
  // The rule message is matched whole because it is fixed. The other errors end in a varying
  // cause, some of it worded by Boost, so only their prefix is checked.
  if (url.error().message == kEdgeUrlRule) return "rule";
  EXPECT_TRUE(url.error().message.starts_with("invalid Tavric edge URL: ")) << url.error().message;
  return "parse";
}

// One input and the exact string outcome() must return for it.
struct Case {
  std::string input;
  std::string want;
};

// Both table tests walk these rows, so a new row has to hold for Node as well. "rule" means the
// text parsed first: in "/a b" the space becomes %20 and the path is then refused, while the space
// in "edge .example" lies in the host, is not encoded and gives "parse". "%6Eode.json" is refused
// because only dot segments are recognised in escaped form.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"https://edge.example", "ok https://edge.example/_velid/node.json"},
      {"https://edge.example/", "ok https://edge.example/_velid/node.json"},
      {"https://edge.example/_velid/node.json", "ok https://edge.example/_velid/node.json"},
      {"https://Edge.EXAMPLE:8443", "ok https://edge.example:8443/_velid/node.json"},
      {"  https://edge.example:8443/_velid/node.json \n", "ok https://edge.example:8443/_velid/node.json"},
      {"\x01https://edge.example\x1f", "ok https://edge.example/_velid/node.json"},
      {"https://ed\tge.exa\nmple", "ok https://edge.example/_velid/node.json"},
      {"HTTPS://edge.example", "ok https://edge.example/_velid/node.json"},
      {"https://edge.example:443", "ok https://edge.example/_velid/node.json"},
      {"https://edge.example:", "ok https://edge.example/_velid/node.json"},
      {"https://edge.example:0443", "ok https://edge.example/_velid/node.json"},
      {"https://edge.example:08443", "ok https://edge.example:8443/_velid/node.json"},
      {"https://@edge.example", "ok https://edge.example/_velid/node.json"},
      {"https://edge.example/_velid/./node.json", "ok https://edge.example/_velid/node.json"},
      {"https://edge.example/x/../_velid/node.json", "ok https://edge.example/_velid/node.json"},
      {"https://edge.example/%2e/_velid/node.json", "ok https://edge.example/_velid/node.json"},
      {"https:edge.example", "ok https://edge.example/_velid/node.json"},
      {"https:///edge.example", "ok https://edge.example/_velid/node.json"},
      {"https:\\\\edge.example\\_velid\\node.json", "ok https://edge.example/_velid/node.json"},
      {"https://1.2.3.4:9000", "ok https://1.2.3.4:9000/_velid/node.json"},
      {"http://edge.example", "rule"},
      {"ftp://edge.example", "rule"},
      {"https://user@edge.example", "rule"},
      {"https://user:pw@edge.example", "rule"},
      {"https://:pw@edge.example", "rule"},
      {"https://edge.example/?", "rule"},
      {"https://edge.example/#", "rule"},
      {"https://edge.example?a=1", "rule"},
      {"https://edge.example#top", "rule"},
      {"https://edge.example:8443/_velid/node.json?", "rule"},
      {"https://edge.example/other", "rule"},
      {"https://edge.example/_velid/node.json/", "rule"},
      {"https://edge.example/_velid/%6Eode.json", "rule"},
      {"https://edge.example/a b", "rule"},
      {"https://edge.example/100%", "rule"},
      {"https://edge .example", "parse"},
      {"edge.example", "parse"},
      {"", "parse"},
      {"https://", "parse"},
      {"https://edge.example:65536", "parse"},
      {"https://edge.example:8x", "parse"},
  };
  return table;
}

TEST(EdgeBootstrapUrl, Table) {
  for (const auto& c : cases()) EXPECT_EQ(outcome(c.input), c.want) << "input: " << c.input;
}

// The same table through Node's WHATWG parser with the same checks.
TEST(EdgeBootstrapUrl, AgreesWithNode) {
  // Without Node only this comparison is skipped; the Table test still checks the rows.
  if (!test_support::tool_available("node")) GTEST_SKIP() << "node is not installed";
  // A JSON array in a single argument carries control characters, line ends and the empty input
  // unchanged.
  strict_json::write::Writer inputs;
  inputs.begin_array();
  for (const auto& c : cases()) inputs.string(c.input);
  inputs.end_array();
  // The script looks for "?" and "#" in href because search and hash are empty strings for a bare
  // "?" or "#", which must still count as "rule".
  const std::string script = R"(
for (const s of JSON.parse(process.argv[1])) {
  let u;
  try { u = new URL(s); } catch { console.log('parse'); continue; }
  const ok = u.protocol === 'https:' && u.hostname !== '' && u.username === '' && u.password === '' &&
      !u.href.includes('?') && !u.href.includes('#') && (u.pathname === '/' || u.pathname === '/_velid/node.json');
  if (!ok) { console.log('rule'); continue; }
  u.pathname = '/_velid/node.json';
  console.log('ok ' + u.href);
})";
  auto r = test_support::run_command({"node", "-e", script, inputs.text()});
  // Output of a failed run would not line up with the rows, so stop here.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  // Node prints one line per input in table order. The comparison is with our own outcome, not
  // with the row's `want`, and a missing line ends the test.
  for (const auto& c : cases()) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(outcome(c.input), line) << "input: " << c.input;
  }
}

// Hosts a WHATWG parser would rewrite (percent-decoded, numeric IPv4 forms,
// international names) are refused rather than guessed at.
TEST(EdgeBootstrapUrl, RefusesHostsItWouldHaveToRewrite) {
  for (const char* text : {"https://%65dge.example", "https://127.1", "https://0x7f.0.0.1", "https://01.2.3.4",
                           "https://b\303\274cher.example"}) {
    EXPECT_EQ(outcome(text), "parse") << text;
  }
}

TEST(SavedEdgeBootstrapUrl, AbsentSavedAndDamaged) {
  test_support::ScratchDir dir("tavric-edge-url");
  // The outer dereference opens the Result; the inner nullopt says nothing is saved, which is not
  // an error.
  EXPECT_EQ(*saved_edge_bootstrap_url(std::nullopt), std::nullopt);
  EXPECT_EQ(*saved_edge_bootstrap_url(dir.path()), std::nullopt);
  dir.write("edge-url", "https://edge.example:8443/_velid/node.json");
  EXPECT_EQ(*saved_edge_bootstrap_url(dir.path()), "https://edge.example:8443/_velid/node.json");
  // This file is readable and a well-formed URL, so the failure comes from the repeated origin
  // check and not from the read.
  dir.write("edge-url", "http://edge.example/_velid/node.json");
  auto bad = saved_edge_bootstrap_url(dir.path());
  // Stops here on success, since error() may not be called on a Result that holds a value.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, kEdgeUrlRule);
}

}  // namespace
}  // namespace tavric_host::install_settings
