/*
 * Runs a two-interceptor pipeline against a scripted exchange and checks the order of its steps.
 * Interceptors and exchange write to one shared journal, and each interceptor also adds its letter
 * to the payloads, so order shows both in the log and in the bytes. One helper builds the
 * pipeline, runs a single call to its end and returns result and journal for the four scenarios:
 * success, refused request, refused reply and failed exchange.
 */
#include "velid/rpc/interceptor.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/runtime/runtime.h"

namespace velid::rpc::interceptor {
namespace {

using platform::runtime::Task;

struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
};

// Appends its name to payloads and records every step; fails where told.
class Named final : public Interceptor {
 public:
  Named(std::string name, std::shared_ptr<Journal> j, bool refuse_request = false, bool refuse_reply = false)
      : name_(std::move(name)), j_(std::move(j)), refuse_request_(refuse_request), refuse_reply_(refuse_reply) {}
  Task<CallResult> on_request(const ClientCallContext& /*ctx*/, Bytes request) override {
    j_->add(name_ + ".request");
    // The step is journaled before the refusal, so a refused request still leaves its ".request"
    // line.
    if (refuse_request_) co_return std::unexpected(error::Error::rpc(7, name_ + " refused"));
    // Marks the payload with the name's first letter, which makes "q" arrive at the exchange as
    // "qAB" after A and then B.
    request.push_back(static_cast<std::uint8_t>(name_[0]));
    co_return request;
  }
  Task<CallResult> on_response(const ClientCallContext& /*ctx*/, Bytes reply) override {
    j_->add(name_ + ".response");
    if (refuse_reply_) co_return std::unexpected(error::Error::rpc(9, name_ + " refused reply"));
    reply.push_back(static_cast<std::uint8_t>(name_[0]));
    co_return reply;
  }
  Task<error::Error> on_error(const ClientCallContext& /*ctx*/, error::Error e) override {
    // Returns the error unchanged, so the journal shows the same text for B and for A.
    j_->add(name_ + ".error:" + e.display());
    co_return e;
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> j_;
  bool refuse_request_;
  bool refuse_reply_;
};

struct Outcome {
  CallResult result;
  std::vector<std::string> journal;
};

Outcome run(bool a_refuses, bool b_refuses_reply, bool exchange_fails) {
  auto j = std::make_shared<Journal>();
  Pipeline p(std::vector<std::shared_ptr<Interceptor>>{std::make_shared<Named>("A", j, a_refuses, false),
                                                       std::make_shared<Named>("B", j, false, b_refuses_reply)});
  // The coroutine reads its captures from the lambda object, not from its own frame, so `exchange`
  // has to stay alive until block_on returns.
  const Exchange exchange = [j, exchange_fails](Bytes request) -> Task<CallResult> {
    j->add("exchange:" + std::string(request.begin(), request.end()));
    if (exchange_fails) co_return std::unexpected(error::Error::rpc(4, "deadline exceeded after 1.5s"));
    co_return Bytes(1, 'r');
  };
  platform::runtime::Runtime rt = platform::runtime::Runtime::current_thread();
  const ClientCallContext ctx;
  CallResult r = rt.block_on(p.run_unary(ctx, Bytes(1, 'q'), exchange));
  // Read without the lock: the call has finished, so nothing adds lines any more.
  return Outcome{std::move(r), j->lines};
}

TEST(InterceptorTest, RequestsAndRepliesInOrderErrorsInReverse) {
  auto ok = run(false, false, false);
  ASSERT_TRUE(ok.result.has_value());
  // The exchange answers a fresh "r", so the letters here come from the response steps alone: A
  // first, then B.
  EXPECT_EQ(std::string(ok.result->begin(), ok.result->end()), "rAB");
  EXPECT_EQ(ok.journal,
            (std::vector<std::string>{"A.request", "B.request", "exchange:qAB", "A.response", "B.response"}));

  // A's refusal keeps B's request step and the exchange from running, yet B still gets the error,
  // and gets it before A.
  auto refused = run(true, false, false);
  EXPECT_EQ(refused.result.error().display(), "rpc error [7]: A refused");
  EXPECT_EQ(refused.journal, (std::vector<std::string>{"A.request", "B.error:rpc error [7]: A refused",
                                                       "A.error:rpc error [7]: A refused"}));

  // A had already accepted this reply when B refused it, and the error still goes back through A.
  auto reply_refused = run(false, true, false);
  EXPECT_EQ(reply_refused.journal, (std::vector<std::string>{"A.request", "B.request", "exchange:qAB", "A.response",
                                                             "B.response", "B.error:rpc error [9]: B refused reply",
                                                             "A.error:rpc error [9]: B refused reply"}));

  // A failed exchange skips both response steps. Code 4 comes back as DeadlineExceeded.
  auto deadline = run(false, false, true);
  EXPECT_EQ(deadline.result.error().rpc_code(), error::StatusCode::DeadlineExceeded);
  EXPECT_EQ(deadline.journal, (std::vector<std::string>{"A.request", "B.request", "exchange:qAB",
                                                        "B.error:rpc error [4]: deadline exceeded after 1.5s",
                                                        "A.error:rpc error [4]: deadline exceeded after 1.5s"}));
}

}  // namespace
}  // namespace velid::rpc::interceptor
