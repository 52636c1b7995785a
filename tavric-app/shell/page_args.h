// The arguments of one page call, read by key in the order a command takes
// them. Every failure is the whole reply text:
// "invalid args `new` for command `save_settings`: command save_settings missing required key new".
//
//   PageArgs args(call.name, call.args_json, call.bytes.has_value());
//   auto on = args.boolean("on");            // expected<bool, std::string>
//   auto email = args.optional_text("replyEmail");
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tray-ipc/route.h"
#include "tray-ipc/settings.h"

namespace tavric_app::shell {

class PageArgs {
 public:
  // `bytes`: the page sent a raw payload in place of an argument object.
  PageArgs(std::string command, std::string_view args_json, bool bytes);
  ~PageArgs();
  PageArgs(PageArgs&&) noexcept;
  PageArgs& operator=(PageArgs&&) = delete;
  PageArgs(const PageArgs&) = delete;
  PageArgs& operator=(const PageArgs&) = delete;

  template <typename T>
  using Read = std::expected<T, std::string>;

  Read<bool> boolean(std::string_view key) const;
  Read<std::optional<bool>> optional_boolean(std::string_view key) const;
  Read<std::string> text(std::string_view key) const;
  Read<std::optional<std::string>> optional_text(std::string_view key) const;
  Read<std::uint64_t> u64(std::string_view key) const;
  Read<std::uint16_t> nonzero_u16(std::string_view key) const;
  Read<tavric_tray_ipc::Route> route(std::string_view key) const;
  Read<tavric_tray_ipc::settings::Settings> settings(std::string_view key) const;

 private:
  struct Parsed;
  // The member (null when absent), or the bytes-payload failure.
  std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string failure(std::string_view key, const std::string& detail) const;

  std::string command_;
  bool bytes_;
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace tavric_app::shell
