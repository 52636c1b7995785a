// The viewer pages, hashed assets, icons, manifest and dictation worklet the
// host serves from its own port, and the handlers that answer them.
//
//   std::string page = viewer_pages::render(0, cert.sha256_hex, port);   // "/" with its configuration
//   auto h = viewer_pages::page_handler([page] { return page; });
//   router.push(Router("v/{name}").get(viewer_pages::viewer_asset_handler()));
//
// Pages are revalidated on every use ("no-cache", entity tag of the text,
// brotli compressed once per distinct text on the blocking pool); hashed
// assets are immutable for a year and served from their build-time brotli
// variant. Every page answer carries the content-security policy below.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace tavric_host::viewer_pages {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";
inline constexpr std::string_view kVersionLabel = "v0.2.4732";

// Renders the full HTML of a page: 0 the WebTransport viewer, 1 WebRTC, 2 XR.
using PageRenderer = std::function<std::string()>;

struct Asset {
  std::string_view name;
  std::string_view content_type;
  std::string_view identity_hash;
  std::string_view plain;
  std::optional<std::string_view> brotli;
};

// The shell of `index` (0..2) with the host configuration: the certificate
// hash (plain hex), the listening port, the version label and the node key.
std::string render(unsigned index, std::string_view cert_hash, std::uint16_t port);
// A hashed asset by its exact file name.
std::optional<Asset> asset(std::string_view name);
// The names of every hashed asset, sorted.
std::vector<std::string_view> asset_names();

// A renderer that returns `page` on every call.
PageRenderer fixed_page(std::string page);

platform::http::HandlerPtr page_handler(PageRenderer renderer);
platform::http::HandlerPtr viewer_asset_handler();
enum class Icon { size192, size512 };
platform::http::HandlerPtr icon_handler(Icon icon);
// The manifest; `device_label` names the app ("Tavric — <label>").
platform::http::HandlerPtr manifest_handler(std::function<std::string()> device_label);
platform::http::HandlerPtr dictation_worklet();

// The manifest text for a label (exposed for tests).
std::string manifest_text(std::string_view device_label);
// The worklet script.
std::string_view dictation_worklet_script();

}  // namespace tavric_host::viewer_pages
