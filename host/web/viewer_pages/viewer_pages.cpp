#include "host/web/viewer_pages/viewer_pages.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "host/platform/deployment/deployment.h"
#include "host/platform/velid_id/velid_id.h"
#include "host/web/viewer_pages/embedded.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/panic.h"
#include "tavric-viewer-build/config.h"
#include "tavric-viewer-build/encoding.h"
#include "tavric-viewer-build/serve.h"

namespace tavric_host::viewer_pages {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::runtime::Task;
namespace vb = tavric_viewer_build;

const nlohmann::json& asset_config() {
  static const nlohmann::json kConfig = [] {
    auto parsed = nlohmann::json::parse(embedded::kAssetConfig, nullptr, false);
    // The build checked it; a failure here means the embedding is broken.
    platform::runtime::assert_that(!parsed.is_discarded(), "the embedded asset configuration is not JSON");
    return parsed;
  }();
  return kConfig;
}

// First value of a request header; a value that is not visible ASCII counts as absent.
std::optional<std::string_view> first_visible(const Request& req, std::string_view name) {
  auto v = req.header(name);
  if (!v || !platform::http::is_visible_ascii(*v)) return std::nullopt;
  return v;
}

struct BrotliEntry {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const std::string> brotli;  // empty when compression failed
};

class PageHandler final : public platform::http::Handler {
 public:
  explicit PageHandler(PageRenderer r) : renderer_(std::move(r)) {}

  Task<void> handle(Request& req, Response& res) override {
    (void)res.set_header("cache-control", "no-cache");
    (void)res.set_header("content-security-policy", kContentSecurityPolicy);
    (void)res.set_header("x-content-type-options", "nosniff");
    (void)res.set_header("referrer-policy", "no-referrer");
    (void)res.set_header("vary", "Accept-Encoding");
    auto text = std::make_shared<const std::string>(renderer_());
    std::shared_ptr<const std::string> br;
    if (vb::encoding::accepts_br(first_visible(req, "accept-encoding"))) {
      auto guard = co_await cache_.lock();
      if (guard->text && *guard->text == *text) {
        br = guard->brotli;
      } else {
        // Named before the await: g++ 12 destroys a lambda temporary of an
        // await expression twice.
        auto encode = [text] { return vb::encoding::brotli_encode(*text); };
        auto pending = platform::runtime::spawn_blocking(std::move(encode));
        auto job = co_await pending;
        br = std::make_shared<const std::string>(job ? std::move(*job) : std::string());
        *guard = BrotliEntry{text, br};
      }
    }
    const bool compressed = br && !br->empty();
    const std::string tag = vb::serve::etag_of(*text, compressed ? "-br" : "");
    (void)res.set_header("etag", tag);
    if (vb::serve::none_match_hits(first_visible(req, "if-none-match"), tag)) {
      res.set_status(304);
      co_return;
    }
    res.set_status(200);
    (void)res.set_header("content-type", "text/html; charset=utf-8");
    if (compressed) {
      (void)res.set_header("content-encoding", "br");
      res.set_body(*br);
    } else {
      res.set_body(*text);
    }
  }

 private:
  PageRenderer renderer_;
  platform::runtime::Mutex<BrotliEntry> cache_;
};

constexpr std::string_view kWorklet = R"JS(// Turns the page's microphone into 16-bit PCM chunks for dictation.
class TavricDictationPcm extends AudioWorkletProcessor {
  constructor() {
    super();
    this.on = false;
    this.buf = new Int16Array(1600);
    this.n = 0;
    this.id = null;
    this.port.onmessage = (e) => {
      const m = e.data || {};
      if (m.on) {
        this.id = m.id;
        this.n = 0;
        this.on = true;
        return;
      }
      this.on = false;
      if (m.finish) {
        this.flush();
        this.port.postMessage({ id: this.id, done: true });
      }
      this.n = 0;
    };
  }
  flush() {
    if (this.n === 0) return;
    const pcm = this.buf.slice(0, this.n);
    this.n = 0;
    this.port.postMessage({ id: this.id, pcm }, [pcm.buffer]);
  }
  process(inputs) {
    const ch = this.on && inputs[0] && inputs[0][0];
    if (ch) {
      for (let i = 0; i < ch.length; i++) {
        const x = Math.max(-1, Math.min(1, ch[i]));
        this.buf[this.n++] = Math.round(x * 32767);
        if (this.n === 1600) this.flush();
      }
    }
    return true;
  }
}
registerProcessor('tavric-dictation-pcm', TavricDictationPcm);
)JS";

}  // namespace

std::string render(unsigned index, std::string_view cert_hash, std::uint16_t port) {
  platform::runtime::assert_that(index < embedded::kShells.size(), "page index out of range");
  vb::config::HostConfig c;
  c.host = "macos";
  c.wt_port = std::to_string(port);
  c.cert_hash = std::string(cert_hash);
  c.version = std::string(kVersionLabel);
  c.velid_key = velid_id::node_pubkey_hex();
  if (auto layout = deployment::session_layout()) {
    c.session_layout = std::move(layout->first);
    c.session_variant = std::move(layout->second);
  }
  return vb::config::render_shell(embedded::kShells[index], c, asset_config());
}

std::optional<Asset> asset(std::string_view name) {
  for (const auto& a : embedded::kAssets) {
    if (a.name == name) {
      return Asset{a.name, a.content_type, a.identity_hash, a.plain,
                   a.brotli.empty() ? std::nullopt : std::optional<std::string_view>(a.brotli)};
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> asset_names() {
  std::vector<std::string_view> out;
  for (const auto& a : embedded::kAssets) out.push_back(a.name);
  return out;
}

PageRenderer fixed_page(std::string page) {
  return [p = std::make_shared<const std::string>(std::move(page))] { return *p; };
}

platform::http::HandlerPtr page_handler(PageRenderer renderer) {
  return std::make_shared<PageHandler>(std::move(renderer));
}

platform::http::HandlerPtr viewer_asset_handler() {
  return platform::http::handler_fn([](Request& req, Response& res) -> Task<void> {
    auto a = asset(req.param("name").value_or(""));
    if (!a) {
      res.set_status(404);
      (void)res.set_header("cache-control", "no-store");
      co_return;
    }
    const bool compressed = a->brotli && vb::encoding::accepts_br(first_visible(req, "accept-encoding"));
    const std::string tag = vb::serve::asset_etag(a->identity_hash, compressed);
    (void)res.set_header("etag", tag);
    (void)res.set_header("cache-control", "public, max-age=31536000, immutable");
    (void)res.set_header("x-content-type-options", "nosniff");
    (void)res.set_header("vary", "Accept-Encoding");
    if (vb::serve::none_match_hits(first_visible(req, "if-none-match"), tag)) {
      res.set_status(304);
      co_return;
    }
    res.set_status(200);
    (void)res.set_header("content-type", a->content_type);
    if (compressed) (void)res.set_header("content-encoding", "br");
    res.set_body(std::string(compressed ? *a->brotli : a->plain));
  });
}

platform::http::HandlerPtr icon_handler(Icon icon) {
  return platform::http::handler_fn([icon](Request&, Response& res) -> Task<void> {
    res.set_status(200);
    (void)res.set_header("content-type", "image/png");
    (void)res.set_header("cache-control", "public, max-age=86400");
    (void)res.set_header("x-content-type-options", "nosniff");
    res.set_body(std::string(icon == Icon::size192 ? embedded::kIcon192 : embedded::kIcon512));
    co_return;
  });
}

std::string manifest_text(std::string_view device_label) {
  const std::string name = device_label.empty() ? "Tavric Desktop" : "Tavric — " + std::string(device_label);
  return "{\n"
         "  \"name\": " +
         nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\n"
         "  \"short_name\": \"Tavric\",\n"
         "  \"description\": \"Your desktop, anywhere.\",\n"
         "  \"start_url\": \"/\",\n"
         "  \"scope\": \"/\",\n"
         "  \"display\": \"standalone\",\n"
         "  \"launch_handler\": { \"client_mode\": \"navigate-new\" },\n"
         "  \"background_color\": \"#101014\",\n"
         "  \"theme_color\": \"#101014\",\n"
         "  \"orientation\": \"any\",\n"
         "  \"icons\": [\n"
         "    { \"src\": \"/icons/tavric-192.png\", \"sizes\": \"192x192\", \"type\": \"image/png\", \"purpose\": "
         "\"any\" },\n"
         "    { \"src\": \"/icons/tavric-512.png\", \"sizes\": \"512x512\", \"type\": \"image/png\", \"purpose\": "
         "\"any\" }\n"
         "  ]\n"
         "}";
}

platform::http::HandlerPtr manifest_handler(std::function<std::string()> device_label) {
  return platform::http::handler_fn([device_label = std::move(device_label)](Request&, Response& res) -> Task<void> {
    res.set_status(200);
    (void)res.set_header("content-type", "application/manifest+json");
    (void)res.set_header("cache-control", "no-store");
    (void)res.set_header("x-content-type-options", "nosniff");
    res.set_body(manifest_text(device_label ? device_label() : std::string()));
    co_return;
  });
}

std::string_view dictation_worklet_script() { return kWorklet; }

platform::http::HandlerPtr dictation_worklet() {
  return platform::http::handler_fn([](Request&, Response& res) -> Task<void> {
    (void)res.set_header("cache-control", "no-store");
    res.set_body(std::string(kWorklet));
    (void)res.set_header("content-type", "application/javascript");
    (void)res.set_header("x-content-type-options", "nosniff");
    res.set_status(200);
    co_return;
  });
}

}  // namespace tavric_host::viewer_pages
