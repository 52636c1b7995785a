// Build-time tool: embeds a folder of built viewer assets into the host as a
// C++ source file (the folder and its format are described in README.md).
//
//   viewer_asset_embed <asset folder> <output .cpp>
//
// It checks what the host relies on and fails the build otherwise: every
// hashed name carries the first 16 hex digits of SHA-256 of its bytes, every
// shell holds the configuration marker and the version marker exactly once,
// the asset configuration is JSON. Text assets get their brotli variant here,
// at quality 11, so the host never compresses an asset at run time.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/hash.h"
#include "platform/crypto/hex.h"
#include "tavric-viewer-build/config.h"
#include "tavric-viewer-build/encoding.h"

namespace fs = std::filesystem;

namespace {

struct TypeInfo {
  const char* content_type;
  bool text;
};

std::optional<TypeInfo> type_of(const std::string& ext) {
  static const std::map<std::string, TypeInfo> kTypes = {
      {"js", {"text/javascript; charset=utf-8", true}},
      {"css", {"text/css; charset=utf-8", true}},
      {"json", {"application/json", true}},
      {"svg", {"image/svg+xml", true}},
      {"map", {"application/json", true}},
      {"woff2", {"font/woff2", false}},
      {"avif", {"image/avif", false}},
      {"png", {"image/png", false}},
      {"webp", {"image/webp", false}},
      {"wasm", {"application/wasm", false}},
  };
  auto it = kTypes.find(ext);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

// Ends the run: main reports the text and fails the build step.
struct Failure {
  std::string text;
};
[[noreturn]] void fail(const std::string& text) { throw Failure{text}; }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A C++ string literal holding exactly `bytes` (octal escapes are always
// three digits, so a following digit is never swallowed).
std::string literal(const std::string& bytes) {
  std::string out = "std::string_view(\n\"";
  std::size_t col = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out.push_back(static_cast<char>(c));
      col += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      col += 4;
    }
    if (col >= 120) {
      out += "\"\n\"";
      col = 0;
    }
  }
  out += "\", " + std::to_string(bytes.size()) + "U)";
  return out;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 3) fail("usage: viewer_asset_embed <asset folder> <output .cpp>");
  const fs::path dir = argv[1];
  const fs::path out_path = argv[2];

  const std::string config_text = read_all(dir / "asset-config.json");
  if (!nlohmann::json::accept(config_text)) fail("asset-config.json is not JSON");

  const char* kShells[] = {"wt.html", "webrtc.html", "xr.html"};
  std::vector<std::string> shells;
  for (const char* name : kShells) {
    std::string shell = read_all(dir / "pages" / name);
    if (count(shell, tavric_viewer_build::config::kConfigMarker) != 1) {
      fail(std::string("pages/") + name + " must hold the configuration marker exactly once");
    }
    if (count(shell, tavric_viewer_build::config::kVersionMarker) != 1) {
      fail(std::string("pages/") + name + " must hold the version marker exactly once");
    }
    shells.push_back(std::move(shell));
  }
  const std::string icon192 = read_all(dir / "icons" / "tavric-192.png");
  const std::string icon512 = read_all(dir / "icons" / "tavric-512.png");

  struct Entry {
    std::string name, type, hash, plain, brotli;
  };
  std::vector<Entry> entries;
  for (const auto& e : fs::directory_iterator(dir / "v")) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    // <stem>.<16 hex>.<ext>
    const auto first = name.find('.');
    const auto second = first == std::string::npos ? std::string::npos : name.find('.', first + 1);
    if (second == std::string::npos || second - first - 1 != 16) fail("v/" + name + " is not <stem>.<hash>.<ext>");
    const std::string hash = name.substr(first + 1, 16);
    const std::string ext = name.substr(second + 1);
    auto type = type_of(ext);
    if (!type) fail(std::string("v/").append(name).append(": unknown extension ").append(ext));
    std::string plain = read_all(e.path());
    auto digest = platform::crypto::sha256(platform::crypto::as_bytes(plain));
    if (!digest) fail("SHA-256 failed");
    const std::string want = platform::crypto::hex_encode(*digest).substr(0, 16);
    if (hash != want) {
      fail(std::string("v/")
               .append(name)
               .append(": name says ")
               .append(hash)
               .append(" but the bytes hash to ")
               .append(want));
    }
    std::string br = type->text ? tavric_viewer_build::encoding::brotli_encode(plain) : std::string();
    entries.push_back({name, type->content_type, hash, std::move(plain), std::move(br)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string src = "// Generated by viewer_asset_embed from " + dir.string() + "; do not edit.\n";
  src += "#include \"host/web/viewer_pages/embedded.h\"\n\nnamespace tavric_host::viewer_pages::embedded {\n\n";
  src += "const std::string_view kAssetConfig = " + literal(config_text) + ";\n";
  src += "const std::array<std::string_view, 3> kShells = {\n";
  for (const auto& s : shells) src += literal(s) + ",\n";
  src += "};\n";
  src += "const std::string_view kIcon192 = " + literal(icon192) + ";\n";
  src += "const std::string_view kIcon512 = " + literal(icon512) + ";\n";
  src += "const std::array<Asset, " + std::to_string(entries.size()) + "> kAssetTable = {{\n";
  for (const auto& e : entries) {
    src += "{" + literal(e.name) + ", " + literal(e.type) + ", " + literal(e.hash) + ",\n" + literal(e.plain) + ",\n" +
           literal(e.brotli) + "},\n";
  }
  src +=
      "}};\nconst std::span<const Asset> kAssets = kAssetTable;\n\n}  // namespace "
      "tavric_host::viewer_pages::embedded\n";

  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src;
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    std::cerr << "viewer_asset_embed: " << f.text << "\n";
    return 1;
  }
}
