/*
 * Keeps at most one pending update prompt in a process-wide slot behind a mutex. set_pending fills
 * the slot, update_info copies its contents out for the page, and update_decision turns the page's
 * word into a Choice that deliver passes to the stored sink. Attempt numbers tie an answer to its
 * prompt, so a late click on a replaced prompt is dropped. Delivery leaves the prompt in the slot;
 * it goes when clear_pending or another set_pending runs.
 */
#include "tavric-app/shell/update_prompt.h"

#include <mutex>
#include <utility>

#include "platform/runtime/thread.h"
#include "strict-json/write.h"
#include "tavric-app/shell/platform.h"

namespace tavric_app::updater {

namespace {

struct Pending {
  UpdateInfo info;
  std::function<void(Event)> sink;
};

struct PromptSlot {
  std::mutex mu;
  std::optional<Pending> pending;
};

PromptSlot& prompt_slot() {
  static PromptSlot s;
  return s;
}

}  // namespace

std::string to_json(const UpdateInfo& info) {
  strict_json::write::Writer w;
  w.begin_object()
      .key("attempt")
      .number(info.attempt)
      .key("version")
      .string(info.version)
      .key("current")
      .string(info.current)
      .key("notes")
      .string(info.notes)
      .key("preview")
      .boolean(info.preview)
      .end_object();
  return std::move(w).take();
}

std::optional<UpdateInfo> update_info() {
  PromptSlot& s = prompt_slot();
  std::lock_guard lock(s.mu);
  if (!s.pending) return std::nullopt;
  return s.pending->info;
}

void deliver(std::uint64_t attempt, Event event) {
  PromptSlot& s = prompt_slot();
  std::lock_guard lock(s.mu);
  // The sink runs with the slot's lock held, so it must not call update_info, deliver, set_pending
  // or clear_pending: they take the same non-recursive mutex and would deadlock.
  if (s.pending && s.pending->info.attempt == attempt && s.pending->sink) s.pending->sink(std::move(event));
}

void update_decision(std::uint64_t attempt, const std::string& choice) {
  if (choice == "install") return deliver(attempt, Choice::Install);
  if (choice == "later") return deliver(attempt, Choice::Later);
  if (choice == "skip") return deliver(attempt, Choice::Skip);
}

void check_interactive(const ::platform::shell::App& /*app*/) {
  // The dialog blocks; the page's call has already been answered.
  (void)::platform::runtime::spawn_thread("update-check", [] {
    platform::show_info("Tavric Desktop", "Couldn't check for updates: the updater is not part of this build");
  });
}

namespace testing {

void set_pending(UpdateInfo info, std::function<void(Event)> sink) {
  PromptSlot& s = prompt_slot();
  std::lock_guard lock(s.mu);
  s.pending = Pending{std::move(info), std::move(sink)};
}

void clear_pending() {
  PromptSlot& s = prompt_slot();
  std::lock_guard lock(s.mu);
  s.pending.reset();
}

}  // namespace testing

}  // namespace tavric_app::updater
