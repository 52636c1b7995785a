#include "platform/mac/caffeinate/caffeinate.h"

#include <map>
#include <mutex>
#include <utility>

namespace platform::mac::caffeinate {

namespace {

struct Model {
  std::mutex mu;
  std::map<std::uint64_t, std::vector<std::string>> live;
  std::uint64_t next = 1;
  std::uint64_t started = 0;
  std::optional<std::string> failure;
};

Model& model() {
  static Model m;
  return m;
}

}  // namespace

Run::~Run() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.live.erase(id_);
}

std::expected<std::unique_ptr<Run>, std::string> start(std::vector<std::string> args) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  if (m.failure) return std::unexpected(*m.failure);
  const std::uint64_t id = m.next++;
  ++m.started;
  m.live.emplace(id, std::move(args));
  return std::unique_ptr<Run>(new Run(id));
}

namespace testing {

void reset() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.live.clear();
  m.started = 0;
  m.failure.reset();
}

void fail_starts(std::optional<std::string> error) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.failure = std::move(error);
}

std::vector<std::vector<std::string>> live() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  std::vector<std::vector<std::string>> out;
  out.reserve(m.live.size());
  for (const auto& [id, args] : m.live) out.push_back(args);
  return out;
}

std::uint64_t started() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  return m.started;
}

}  // namespace testing

}  // namespace platform::mac::caffeinate
