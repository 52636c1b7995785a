// Environment switches: one way to read them, once, with scoped overrides for
// tests.
//
// A value is read as the operating system holds it and classified: unset,
// text (valid UTF-8) or set but not text. Rules such as "on when unset or not
// valid text" are written against that classification, never against a raw
// `getenv` pointer.
//
//   // Read once per process; a test overrides it for one scope.
//   constinit env::Switch<bool> kTrace("TAVRIC_VT_TRACE", [](const env::Value& v) { return v.text() == "1"; });
//   if (kTrace.get()) ...
//   { env::Switch<bool>::ScopedOverride on(kTrace, true); ... }   // restored after
//
//   // Read at every call (a path, a per-construction switch); tests use ScopedVar.
//   env::Value home = env::read("HOME");
//   { env::ScopedVar no_home("HOME", std::nullopt); ... }
//
// Overrides are process-wide (they stand in for the environment), nest, and
// restore what was in force before them when they end.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::env {

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

// `text` in double quotes with quotes, backslashes and control characters
// escaped (`\u{7f}`), as error texts quote a switch's value.
std::string quoted(std::string_view text);

// One environment variable as read.
class Value {
 public:
  enum class Kind { unset, text, not_text };

  Value() = default;
  static Value of(std::optional<std::string> bytes);

  Kind kind() const noexcept { return kind_; }
  bool is_set() const noexcept { return kind_ != Kind::unset; }
  // The value when it is valid text; nothing when unset or not text.
  std::optional<std::string_view> text() const noexcept {
    if (kind_ != Kind::text) return std::nullopt;
    return std::string_view(bytes_);
  }
  // The raw bytes when set, text or not.
  std::optional<std::string_view> bytes() const noexcept {
    if (kind_ == Kind::unset) return std::nullopt;
    return std::string_view(bytes_);
  }
  // As `getenv` would give it: null when unset.
  const char* c_str() const noexcept { return kind_ == Kind::unset ? nullptr : bytes_.c_str(); }

 private:
  Kind kind_ = Kind::unset;
  std::string bytes_;
};

// Reads `name` now, honouring any ScopedVar in force.
Value read(std::string_view name);

// For tests: while alive, `read(name)` sees `value` (nothing = unset).
class ScopedVar {
 public:
  ScopedVar(std::string name, std::optional<std::string> value);
  ~ScopedVar();
  ScopedVar(const ScopedVar&) = delete;
  ScopedVar& operator=(const ScopedVar&) = delete;

 private:
  std::string name_;
  bool had_previous_ = false;
  std::optional<std::string> previous_;
};

// A switch read the first time it is asked for, then fixed for the process.
template <typename T>
class Switch {
 public:
  using Parse = T (*)(const Value&);

  constexpr Switch(const char* name, Parse parse) noexcept : name_(name), parse_(parse) {}
  Switch(const Switch&) = delete;
  Switch& operator=(const Switch&) = delete;

  const char* name() const noexcept { return name_; }

  // The override in force, else the value read once.
  T get() const {
    if (overridden_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      if (override_) return *override_;
    }
    std::call_once(once_, [this] { read_ = parse_(read(name_)); });
    return *read_;
  }

  // Sets (or with nothing, clears) the override and returns the previous one.
  std::optional<T> exchange_override(std::optional<T> value) const {
    std::lock_guard lock(mu_);
    std::optional<T> previous = std::exchange(override_, std::move(value));
    overridden_.store(override_.has_value(), std::memory_order_release);
    return previous;
  }

  // For tests: `value` for this scope, then whatever was in force before.
  class ScopedOverride {
   public:
    ScopedOverride(const Switch& s, T value) : s_(s), previous_(s.exchange_override(std::move(value))) {}
    ~ScopedOverride() { s_.exchange_override(std::move(previous_)); }
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;

   private:
    const Switch& s_;
    std::optional<T> previous_;
  };

 private:
  const char* name_;
  Parse parse_;
  mutable std::once_flag once_;
  mutable std::optional<T> read_;
  mutable std::mutex mu_;
  mutable std::optional<T> override_;
  mutable std::atomic<bool> overridden_{false};
};

}  // namespace platform::env
