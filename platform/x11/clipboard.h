// The CLIPBOARD selection of an X display, as text (and a PNG image we
// offer): what another client
// copied read as UTF8_STRING (STRING from older ones), and our own text
// offered when we own it, to every client that asks, until another takes it
// (text larger than one request carries goes in parts, INCR, both ways).
// A connection and a thread of its own answer the other clients' requests
// and note, through XFixes, every time another client takes the selection.
//
//   auto clip = x11::Clipboard::open(":1");
//   clip.value()->set_text("hello");                   // xclip -o -selection clipboard says hello
//   auto n = clip.value()->foreign_changes();          // grows when another client copies
//   auto text = clip.value()->text();                  // what it copied
//
// Thread-safe. Once the server goes away every call answers an error naming
// the display; open a new one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::x11 {

class Clipboard {
 public:
  static std::expected<std::unique_ptr<Clipboard>, std::string> open(std::string_view name);
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // How many times another client took the selection (or its owner went
  // away, leaving it empty) since the clipboard opened: every change the
  // server made before the call (a round trip through the server).
  std::uint64_t foreign_changes();
  // The selection's text: ours while we own it, else its owner's, however
  // large (a large text comes in parts, INCR). None when no client owns it or
  // the owner offers no text. An error when the owner did not answer, or let
  // a part wait, longer than `wait`, or the server went away.
  std::expected<std::optional<std::string>, std::string> text(
      std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  // Takes the selection with `text` (UTF-8).
  std::expected<void, std::string> set_text(std::string text);
  // Takes the selection with a PNG image, offered as image/png only (no
  // text: `text()` answers none while we own it).
  std::expected<void, std::string> set_png(std::string png);
  bool lost();

  struct Impl;

 private:
  explicit Clipboard(std::unique_ptr<Impl> impl);
  std::expected<void, std::string> take(std::string bytes, bool image);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::x11
