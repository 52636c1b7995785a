/*
 * Pins the behaviour of the encoding, serve and config helpers. Most cases compare returned
 * strings or flags directly, with inputs chosen at the edges of the parsing and escaping rules.
 * The brotli case goes further and runs an external decoder on a scratch file, so it needs a
 * brotli command that can be run by name.
 */
#include <gtest/gtest.h>

#include "platform/crypto/hash.h"
#include "platform/crypto/hex.h"
#include "tavric-viewer-build/config.h"
#include "tavric-viewer-build/encoding.h"
#include "tavric-viewer-build/serve.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_viewer_build {
namespace {

// The rows fix precedence as well as parsing: "br" beats "*" in either order, and the first "br"
// beats a later one. An unreadable weight accepts, whereas "nan" does parse and refuses because it
// is not above 0.
TEST(AcceptsBr, Table) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {
      {"gzip, br", true},
      {"br;q=0", false},
      {"BR", true},
      {"*", true},
      {"*;q=0", false},
      {"*;q=0, br", true},
      {"br;q=0, *", false},
      {"br, br;q=0", true},
      {"gzip", false},
      {"br;q=abc", true},
      {"br; level=1; q=0", false},
      {"br;q =0", true},
      {"br;q=nan", false},
      {"", false},
      {std::nullopt, false},
      {"br;q=0.001", true},
      {"gzip;q=1, *;q=0.5", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoding::accepts_br(c.value), c.want) << c.value.value_or("<absent>");
  }
}

TEST(NoneMatch, ExactQuotedTagsOrStar) {
  const std::string tag = "\"0123456789abcdef\"";
  // Blanks on both sides of the comma are trimmed before comparing.
  EXPECT_TRUE(serve::none_match_hits("\"zz\" ,  " + tag, tag));
  EXPECT_TRUE(serve::none_match_hits("*", tag));
  EXPECT_FALSE(serve::none_match_hits("0123456789abcdef", tag));
  EXPECT_FALSE(serve::none_match_hits("W/" + tag, tag));
  EXPECT_FALSE(serve::none_match_hits(std::nullopt, tag));
}

TEST(Etags, ContentAndAssetTags) {
  auto d = platform::crypto::sha256(platform::crypto::ByteView{});
  const std::string empty = serve::etag_of("", "");
  EXPECT_EQ(empty, "\"" + platform::crypto::hex_encode(*d).substr(0, 16) + "\"");
  // 16 hex digits plus two quotes make 18 characters.
  EXPECT_EQ(empty.size(), 18U);
  EXPECT_TRUE(serve::etag_of("page", "-br").ends_with("-br\""));
  EXPECT_EQ(serve::asset_etag("abc", true), "\"abc-br\"");
  EXPECT_EQ(serve::asset_etag("abc", false), "\"abc\"");
}

TEST(Config, SortedKeysAndScriptSafety) {
  config::HostConfig c;
  c.host = "macos";
  c.cert_hash = "</script><b>&\xE2\x80\xA8";
  c.touch_passthrough = false;
  const std::string text = config::script_safe_json(config::config_value(c, nlohmann::json::object()));
  // "assets" sorts ahead of "authHost", which shows the byte order of the keys. Only '<' and the
  // line separator change; '>' and '&' stay as they are, since the block is JSON and not HTML
  // text.
  EXPECT_TRUE(text.starts_with(R"({"assets":{},"authHost":"","certHash":"\u003c/script>\u003cb>&\u2028")")) << text;
  EXPECT_NE(text.find(R"("touchPassthrough":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("isEdge":false)"), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);
  c.touch_passthrough = true;
  EXPECT_NE(config::script_safe_json(config::config_value(c, {})).find(R"("touchPassthrough":"1")"), std::string::npos);
  // The byte 0xFF is not valid UTF-8, so dump() throws and the fallback object comes back.
  nlohmann::json bad = std::string("\xFF");
  EXPECT_EQ(config::script_safe_json(bad), "{}");
}

// The version is HTML-escaped with '&' handled first, so "<b>&" becomes "&lt;b&gt;&amp;" and the
// new entities are not escaped again.
TEST(Config, RenderShellFillsBothMarkers) {
  config::HostConfig c;
  c.version = "<b>&";
  const std::string page = config::render_shell("a<!--__TAVRIC_CONFIG__-->b[__VERSION__]", c, {});
  EXPECT_TRUE(page.starts_with(R"(a<script type="application/json" id="tavric-config">{)")) << page;
  EXPECT_TRUE(page.ends_with("</script>b[&lt;b&gt;&amp;]")) << page;
  EXPECT_EQ(config::render_shell("plain __VERSION__", c, {}), "plain &lt;b&gt;&amp;");
  // A configuration value that happens to hold the version marker is not rewritten.
  c.session_layout = "__VERSION__";
  // This holds only while render_shell fills in the version before the configuration; the other
  // order would rewrite the layout value.
  const std::string kept = config::render_shell("<!--__TAVRIC_CONFIG__-->", c, {});
  EXPECT_NE(kept.find(R"("sessionLayout":"__VERSION__")"), std::string::npos) << kept;
}

// The stream is checked by the reference decoder (Debian's brotli tool).
TEST(Brotli, RoundTripsThroughTheReferenceDecoder) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of the viewer page\n";
  const std::string br = encoding::brotli_encode(text);
  // The text cycles through 37 distinct lines, so it is repetitive enough for a tenfold reduction
  // to be a modest bound.
  EXPECT_LT(br.size(), text.size() / 10);
  test_support::ScratchDir dir("tavric-br");
  const std::string in = dir.write("page.br", br);
  auto r = test_support::run_command({"brotli", "-d", "-c", in});
  // A failed decode stops the test here and shows the tool's error text, before its output is
  // compared.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, text);
}

}  // namespace
}  // namespace tavric_viewer_build
