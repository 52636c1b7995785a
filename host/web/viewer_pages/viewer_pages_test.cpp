#include "host/web/viewer_pages/viewer_pages.h"

#include <gtest/gtest.h>

#include "platform/env/env.h"
#include "platform/http/router.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "tavric-viewer-build/serve.h"
#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::viewer_pages {
namespace {

using platform::http::Request;
using platform::http::Response;

Response get(const platform::http::HandlerPtr& h, std::string_view path,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  platform::http::Router root;
  root.push(platform::http::Router("v/{name}").get(h)).push(platform::http::Router("p").get(h));
  Request req;
  req.set_target(path);
  for (const auto& [k, v] : headers) req.add_header(k, v);
  Response res;
  platform::runtime::Runtime rt = platform::runtime::Runtime::multi_thread(1);
  rt.block_on(root.dispatch(req, res));
  return res;
}

// An embedded asset by its stem and extension, whichever asset set was embedded.
std::string first_asset(std::string_view stem, std::string_view ext) {
  for (auto name : asset_names()) {
    if (name.starts_with(std::string(stem) + ".") && name.ends_with("." + std::string(ext))) return std::string(name);
  }
  return {};
}

class ViewerPagesTest : public ::testing::Test {
 protected:
  ViewerPagesTest() : home_("tavric-pages"), var_("HOME", home_.path().string()) {}
  test_support::ScratchDir home_;
  platform::env::ScopedVar var_;
};

TEST_F(ViewerPagesTest, RenderFillsTheConfigurationAndVersion) {
  const std::string hash(64, 'a');
  for (unsigned i = 0; i < 3; ++i) {
    const std::string page = render(i, hash, 8443);
    EXPECT_EQ(page.find("<!--__TAVRIC_CONFIG__-->"), std::string::npos);
    EXPECT_EQ(page.find("__VERSION__"), std::string::npos);
    EXPECT_NE(page.find(R"(<script type="application/json" id="tavric-config">{"assets":{)"), std::string::npos);
    EXPECT_NE(page.find(R"("certHash":")" + hash + "\""), std::string::npos);
    EXPECT_NE(page.find(R"("host":"macos")"), std::string::npos);
    EXPECT_NE(page.find(R"("wtPort":"8443")"), std::string::npos);
    EXPECT_NE(page.find(R"("isEdge":false)"), std::string::npos);
    EXPECT_NE(page.find(">v0.2.4732<"), std::string::npos);
    const auto key_at = page.find(R"("velidKey":")");
    ASSERT_NE(key_at, std::string::npos);
    EXPECT_EQ(page.substr(key_at + 12, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(render(1, hash, 1).find(R"(data-page="webrtc")"), std::string::npos);
}

TEST_F(ViewerPagesTest, HashedAssetsByExactName) {
  const std::string js = first_asset("viewer-boot", "js");
  const std::string font = first_asset("tavric-viewer-ui", "woff2");
  ASSERT_TRUE(asset(js).has_value());
  EXPECT_TRUE(asset(js)->brotli.has_value());
  EXPECT_FALSE(asset(font)->brotli.has_value());
  std::string upper = js;
  upper[0] = 'V';
  EXPECT_FALSE(asset(upper).has_value());

  auto h = viewer_asset_handler();
  for (const std::string& path : {"/v/" + upper, std::string("/v/missing.js")}) {
    auto r = get(h, path);
    EXPECT_EQ(r.status(), 404U) << path;
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_TRUE(r.body().empty());
  }
  EXPECT_EQ(get(h, "/v/").status(), 404U);  // no route for an empty name

  auto br = get(h, "/v/" + js, {{"accept-encoding", "gzip, br"}});
  EXPECT_EQ(br.status(), 200U);
  EXPECT_EQ(br.header("content-encoding"), "br");
  EXPECT_EQ(br.header("etag"), "\"" + std::string(asset(js)->identity_hash) + "-br\"");
  EXPECT_EQ(br.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(br.header("vary"), "Accept-Encoding");
  EXPECT_EQ(br.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(br.body(), *asset(js)->brotli);

  auto plain_font = get(h, "/v/" + font, {{"accept-encoding", "br"}});
  EXPECT_FALSE(plain_font.header("content-encoding").has_value());
  EXPECT_EQ(plain_font.header("etag"), "\"" + std::string(asset(font)->identity_hash) + "\"");
  EXPECT_EQ(plain_font.header("content-type"), "font/woff2");

  auto star = get(h, "/v/" + js, {{"if-none-match", "*"}});
  EXPECT_EQ(star.status(), 304U);
  EXPECT_TRUE(star.body().empty());
  // A value that is not visible ASCII counts as absent.
  EXPECT_EQ(get(h, "/v/" + js, {{"if-none-match", "*\x7f"}}).status(), 200U);
}

TEST_F(ViewerPagesTest, PagesCarryTheSecurityHeadersAndRevalidate) {
  int renders = 0;
  auto h = page_handler([&renders] {
    ++renders;
    return std::string("<!doctype html><title>p</title>") + std::string(4000, 'x');
  });
  auto check_headers = [](const Response& r) {
    EXPECT_EQ(r.header("cache-control"), "no-cache");
    EXPECT_EQ(r.header("content-security-policy"), kContentSecurityPolicy);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(r.header("vary"), "Accept-Encoding");
  };
  auto plain = get(h, "/p");
  check_headers(plain);
  EXPECT_EQ(plain.header("content-type"), "text/html; charset=utf-8");
  const std::string plain_tag(*plain.header("etag"));
  EXPECT_EQ(plain_tag, tavric_viewer_build::serve::etag_of(plain.body(), ""));

  auto br = get(h, "/p", {{"accept-encoding", "br"}});
  check_headers(br);
  EXPECT_EQ(br.header("content-encoding"), "br");
  EXPECT_EQ(br.header("etag"), tavric_viewer_build::serve::etag_of(plain.body(), "-br"));
  EXPECT_LT(br.body().size(), plain.body().size());

  // The plain tag does not match the compressed answer.
  EXPECT_EQ(get(h, "/p", {{"accept-encoding", "br"}, {"if-none-match", plain_tag}}).status(), 200U);
  auto not_modified = get(h, "/p", {{"if-none-match", plain_tag}});
  EXPECT_EQ(not_modified.status(), 304U);
  check_headers(not_modified);
  EXPECT_FALSE(not_modified.header("content-type").has_value());
  EXPECT_TRUE(not_modified.body().empty());
  EXPECT_EQ(renders, 4);
  EXPECT_EQ(kContentSecurityPolicy.size(), 216U);
}

TEST(Manifest, NameAndEscaping) {
  const std::string fallback = manifest_text("");
  EXPECT_TRUE(fallback.starts_with("{\n  \"name\": \"Tavric Desktop\",\n  \"short_name\": \"Tavric\",")) << fallback;
  EXPECT_NE(manifest_text("Ana's \"Mac\"").find(R"("name": "Tavric — Ana's \"Mac\"",)"), std::string::npos);
  EXPECT_NE(fallback.find(R"(  "launch_handler": { "client_mode": "navigate-new" },)"), std::string::npos);
  auto r = get(manifest_handler([] { return std::string("box"); }), "/p");
  EXPECT_EQ(r.header("content-type"), "application/manifest+json");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.body(), manifest_text("box"));
}

// The worklet runs under Node with the two AudioWorklet globals stubbed.
TEST(DictationWorklet, ChunksAndFinish) {
  auto r = get(dictation_worklet(), "/p");
  EXPECT_EQ(r.header("content-type"), "application/javascript");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  test_support::ScratchDir dir("tavric-worklet");
  const std::string harness = std::string(R"JS(
const posts = [];
globalThis.AudioWorkletProcessor = class { constructor() { this.port = { postMessage: (m) => posts.push(m) }; } };
let Proc = null;
globalThis.registerProcessor = (name, cls) => { if (name === 'tavric-dictation-pcm') Proc = cls; };
)JS") + std::string(dictation_worklet_script()) +
                              R"JS(
const p = new Proc();
const send = (m) => p.port.onmessage({ data: m });
const quantum = (n) => p.process([[Float32Array.from({ length: n }, () => 2.0)]]);
send({ on: true, id: 7 }); quantum(800); send({ on: false });
const afterOff = posts.length;
send({ on: true, id: 8 }); quantum(800); send({ on: false, finish: true });
send({ on: true, id: 9 }); quantum(1700);
console.log(JSON.stringify({ afterOff, posts: posts.map((m) => m.pcm ? ['pcm', m.id, m.pcm.length, m.pcm[0]] : ['done', m.id, m.done]) }));
)JS";
  const std::string path = dir.write("h.js", harness);
  auto out = test_support::run_command({"node", path});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, R"({"afterOff":0,"posts":[["pcm",8,800,32767],["done",8,true],["pcm",9,1600,32767]]})"
                     "\n");
}

}  // namespace
}  // namespace tavric_host::viewer_pages
