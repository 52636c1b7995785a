// A span listener for tests: keeps every recorded span (name, target, parent,
// fields as "key=value" text in the order given or recorded, closed or not)
// while its scope lives, and removes itself when the scope ends. Spans are
// recorded only where the global filter lets them through, so pair it with a
// ScopedCapture at the span's level.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/formatted_receiver.h"
#include "platform/log/span.h"

namespace platform::log::testing {

struct RecordedSpan {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  std::string target;
  std::string name;
  // "key=value" for each field with a value; a declared empty field is
  // "key" until a value is recorded, which then follows as "key=value".
  std::vector<std::string> fields;
  bool closed = false;
};

class SpanRecorder final : public SpanListener {
 public:
  void on_open(const SpanOpened& span) noexcept override {
    RecordedSpan r{span.id, span.parent, std::string(span.target), std::string(span.name), {}, false};
    for (const SpanField& f : span.fields) r.fields.push_back(text(f.key, f.value));
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(r));
  }
  void on_record(std::uint64_t id, const Field& field) noexcept override {
    std::string t = text(field.key, field.value);
    std::lock_guard lock(mutex_);
    if (RecordedSpan* r = find(id)) r->fields.push_back(std::move(t));
  }
  void on_close(std::uint64_t id) noexcept override {
    std::lock_guard lock(mutex_);
    if (RecordedSpan* r = find(id)) r->closed = true;
  }

  std::vector<RecordedSpan> spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
  }
  // The span with this id, if it was recorded.
  std::optional<RecordedSpan> span(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    for (const RecordedSpan& r : spans_) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }

 private:
  static std::string text(std::string_view key, const std::optional<Value>& value) {
    std::string out(key);
    if (!value) return out;
    std::string payload;
    const Field field{key, *value};
    append_payload(payload, "", std::span<const Field>(&field, 1));
    out += payload.substr(payload.find('='));
    return out;
  }
  RecordedSpan* find(std::uint64_t id) {
    for (RecordedSpan& r : spans_) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  mutable std::mutex mutex_;
  std::vector<RecordedSpan> spans_;
};

class ScopedSpanCapture {
 public:
  ScopedSpanCapture() { set_span_listener(spans_); }
  ScopedSpanCapture(const ScopedSpanCapture&) = delete;
  ScopedSpanCapture& operator=(const ScopedSpanCapture&) = delete;
  ~ScopedSpanCapture() { set_span_listener(nullptr); }

  std::vector<RecordedSpan> spans() const { return spans_->spans(); }
  std::optional<RecordedSpan> span(std::uint64_t id) const { return spans_->span(id); }
  // The recorded spans with this name.
  std::vector<RecordedSpan> named(std::string_view name) const {
    std::vector<RecordedSpan> out;
    for (RecordedSpan& r : spans_->spans()) {
      if (r.name == name) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  std::shared_ptr<SpanRecorder> spans_ = std::make_shared<SpanRecorder>();
};

}  // namespace platform::log::testing
