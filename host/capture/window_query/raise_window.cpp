// Raising a window so that input aimed at it lands in it: the owning
// application forward, the window raised and made main through
// Accessibility, then confirmed on the window server before answering yes.
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "host/capture/window_query/window_query.h"
#include "platform/log/log.h"
#include "platform/mac/accessibility/accessibility.h"
#include "platform/mac/coregraphics/window_server.h"

namespace tavric_host::window_query {
namespace {

namespace ax = platform::mac::accessibility;
namespace cg = platform::mac::coregraphics;

// The target the raise has always logged under, so operators' filters still match.
constexpr std::string_view kTarget = "tavric_host::capture_mac::display";
constexpr auto kReadBackDeadline = std::chrono::milliseconds(100);
constexpr auto kReadBackPoll = std::chrono::milliseconds(2);
// Windows of the application that never compete with the target.
constexpr std::string_view kAuxiliarySubroles[] = {"AXDialog", "AXSystemDialog", "AXFloatingWindow"};

std::optional<std::int64_t> integer(const cg::Dictionary& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end()) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&it->second)) return *i;
  if (const auto* f = std::get_if<double>(&it->second)) {
    if (!(*f >= -9.2e18 && *f <= 9.2e18)) return std::nullopt;
    return static_cast<std::int64_t>(*f);
  }
  return std::nullopt;
}

std::vector<ax::Element> window_elements(const ax::Value& windows) {
  const auto* list = std::get_if<std::vector<ax::Element>>(&windows);
  return list == nullptr ? std::vector<ax::Element>{} : *list;
}

bool matches(const ax::Element& element, std::uint32_t window_id) {
  const auto id = ax::get_window(element);
  return id && *id == window_id;
}

bool auxiliary(const ax::Element& element) {
  const auto subrole = ax::copy_attribute_value(element, ax::kSubrole);
  if (!subrole) return false;
  const auto* text = std::get_if<std::string>(&*subrole);
  if (text == nullptr) return false;
  for (const auto aux : kAuxiliarySubroles)
    if (*text == aux) return true;
  return false;
}

std::vector<std::uint32_t> sibling_ids(const std::vector<ax::Element>& windows) {
  std::vector<std::uint32_t> out;
  for (const auto& w : windows) {
    if (auxiliary(w)) continue;
    if (const auto id = ax::get_window(w)) out.push_back(*id);
  }
  return out;
}

bool focused_and_in_front(const ax::Element& app, std::int32_t pid, std::uint32_t window_id,
                          const std::vector<std::uint32_t>& siblings) {
  const auto focused = ax::copy_attribute_value(app, ax::kFocusedWindow);
  if (!focused) return false;
  const auto* element = std::get_if<ax::Element>(&*focused);
  if (element == nullptr || !matches(*element, window_id)) return false;
  return raised_window_order(pid, window_id, siblings);
}

// Polls until the window is focused and in front, for at most the deadline.
bool read_back(const ax::Element& app, std::int32_t pid, std::uint32_t window_id,
               const std::vector<ax::Element>& windows) {
  const auto siblings = sibling_ids(windows);
  const auto deadline = std::chrono::steady_clock::now() + kReadBackDeadline;
  for (;;) {
    if (focused_and_in_front(app, pid, window_id, siblings)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReadBackPoll);
  }
}

AxRaiseSteps raise_steps(std::int32_t pid, std::uint32_t window_id) {
  AxRaiseSteps steps;
  if (pid <= 0) return steps;
  const auto app = ax::create_application(pid);
  if (!app) return steps;
  steps.frontmost = ax::set_attribute_value(*app, ax::kFrontmost, ax::Value{true}) == ax::AxError::Success;
  const auto listed = ax::copy_attribute_value(*app, ax::kWindows);
  if (!listed) return steps;
  const auto windows = window_elements(*listed);
  for (const auto& w : windows) {
    if (!matches(w, window_id)) continue;
    steps.raised = ax::perform_action(w, ax::kRaiseAction) == ax::AxError::Success;
    steps.main = ax::set_attribute_value(w, ax::kMain, ax::Value{true}) == ax::AxError::Success;
    break;
  }
  if (steps.succeeded() && !read_back(*app, pid, window_id, windows)) steps.raised = false;
  return steps;
}

std::string steps_text(const AxRaiseSteps& s) {
  const auto flag = [](bool b) { return b ? "true" : "false"; };
  return std::string("AxRaiseSteps { frontmost: ") + flag(s.frontmost) + ", raised: " + flag(s.raised) +
         ", main: " + flag(s.main) + " }";
}

}  // namespace

bool raised_window_order(std::int32_t pid, std::uint32_t window_id, const std::vector<std::uint32_t>& siblings) {
  const auto rows = cg::window_list_copy_window_info(cg::kWindowListOptionOnScreenOnly, 0);
  if (!rows) return false;
  struct Row {
    std::int64_t number;
    std::int64_t owner;
    std::int64_t layer;
  };
  std::vector<Row> order;
  order.reserve(rows->size());
  for (const auto& row : *rows) {
    const auto number = integer(row, cg::kWindowNumber);
    const auto owner = integer(row, cg::kWindowOwnerPid);
    const auto layer = integer(row, cg::kWindowLayer);
    if (!number || !owner || !layer) return false;
    order.push_back({*number, *owner, *layer});
  }
  for (const auto& r : order) {
    if (r.number == static_cast<std::int64_t>(window_id)) return r.owner == pid && r.layer == 0;
    if (r.layer != 0) continue;
    if (r.owner != pid) return false;
    for (const auto s : siblings)
      if (r.number == static_cast<std::int64_t>(s)) return false;
  }
  return false;
}

bool raise_window(std::int32_t pid, std::uint32_t window_id) {
  const auto steps = raise_steps(pid, window_id);
  if (steps.succeeded()) return true;
  TAVRIC_DEBUG(kTarget, "input: window raise did not take effect", {"pid", std::int64_t{pid}},
               {"window_id", std::uint64_t{window_id}}, {"steps", steps_text(steps)});
  return false;
}

}  // namespace tavric_host::window_query
