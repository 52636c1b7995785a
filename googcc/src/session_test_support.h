// A scripted engine for session tests: answers each command line through a
// function the test gives, records the lines it ran, and can hold the session
// thread at a gate until the test opens it.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "googcc/src/lib/ffi.h"
#include "googcc/src/lib/response.h"
#include "googcc/src/session.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

// Assertions for coroutine test bodies (gtest's return; these co_return).
// Each operand is evaluated once; an optional message follows the operands.
#define CO_ASSERT_TRUE(cond, ...)                                   \
  do {                                                              \
    const bool co_ok_ = static_cast<bool>(cond);                    \
    EXPECT_TRUE(co_ok_) << #cond << " " __VA_OPT__(<<) __VA_ARGS__; \
    if (!co_ok_) co_return;                                         \
  } while (0)
#define CO_ASSERT_EQ(a, b, ...)                                      \
  do {                                                               \
    const auto& co_a_ = (a);                                         \
    const auto& co_b_ = (b);                                         \
    EXPECT_EQ(co_a_, co_b_) << #a << " " __VA_OPT__(<<) __VA_ARGS__; \
    if (!(co_a_ == co_b_)) co_return;                                \
  } while (0)

namespace tavric_googcc::session::testing {

// A reply of the minimal shape for `line` at `time`.
inline Response Minimal(const std::string& line, uint64_t time) {
  Response reply;
  reply.event = line.substr(0, line.find(' '));
  reply.time_us = time;
  return reply;
}

// Closed: the session thread waits in `pass` until it opens.
class Gate {
 public:
  void close() {
    const std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Blocks the calling thread until `count` passes began (the session thread
  // needs nothing from the caller's runtime to get there).
  bool wait_entered(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int entered_ = 0;
};

// Which threads made, drove and destroyed the engine, and the driver's name.
struct EngineThreads {
  std::mutex mu;
  std::thread::id made, ran, destroyed;
  std::string name;
};

class Script {
 public:
  using Answer = std::function<ffi::Result<Response>(const std::string& line, uint64_t time)>;

  explicit Script(Answer answer = nullptr) : answer_(std::move(answer)) {}

  // Runs on the session thread.
  ffi::Result<Response> run(const PreparedCommand& prepared) {
    {
      const std::lock_guard lock(mu_);
      lines_.push_back(prepared.line());
    }
    if (gated_ && gated_(prepared.line())) gate.pass();
    if (answer_) return answer_(prepared.line(), prepared.time().value());
    return Minimal(prepared.line(), prepared.time().value());
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines for which the thread passes the gate.
  void gate_on(std::function<bool(const std::string&)> gated) { gated_ = std::move(gated); }

  Gate gate;
  EngineThreads threads;

 private:
  Answer answer_;
  std::function<bool(const std::string&)> gated_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScriptedEngine final : public Engine {
 public:
  explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {
    const std::lock_guard lock(script_->threads.mu);
    script_->threads.made = std::this_thread::get_id();
  }
  ~ScriptedEngine() override {
    const std::lock_guard lock(script_->threads.mu);
    script_->threads.destroyed = std::this_thread::get_id();
  }
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;
  ffi::Result<Response> execute(const PreparedCommand& prepared) override {
    {
      const std::lock_guard lock(script_->threads.mu);
      script_->threads.ran = std::this_thread::get_id();
      std::array<char, 16> name{};
      pthread_getname_np(pthread_self(), name.data(), name.size());
      script_->threads.name = name.data();
    }
    return script_->run(prepared);
  }

 private:
  std::shared_ptr<Script> script_;
};

inline platform::runtime::Task<Session> Scripted(std::shared_ptr<Script> script) {
  // Made before the await: g++ 12 mishandles a capturing lambda temporary
  // inside a co_await expression.
  EngineFactory factory = [script]() -> ffi::Result<std::unique_ptr<Engine>> {
    return std::make_unique<ScriptedEngine>(script);
  };
  ffi::Result<Session> session = co_await Session::create(std::move(factory));
  if (!session) throw std::runtime_error(session.error().message);
  co_return std::move(*session);
}

inline TimeUs At(uint64_t us) { return *TimeUs::create(us); }
// A command whose time the thread replaces with its own.
inline PreparedCommand Line(const std::string& line) { return PreparedCommand(line, At(0)); }

// Lets every runnable task of this (single-threaded) runtime reach its next wait.
inline platform::runtime::Task<void> Settle() {
  for (int i = 0; i < 32; ++i) co_await platform::runtime::yield_now();
}

}  // namespace tavric_googcc::session::testing
