/*
 * Checks repair, repair clock and skew messages, asks the feedback book where needed, and queues
 * the JSON answers on it. A refusal is answered within the call; a repair under way leaves a task
 * waiting for its receipt. Those tasks reach the book only through a shared Sink, whose pointers
 * end() clears, so a late answer finds nothing to write to.
 */
#include "host/viewer_control/control/repair_answers.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::control {

namespace rt = platform::runtime;
using dc_repair::Refusal;

// What the answer tasks share with the loop: the book and the permissions,
// until the loop lets them go.
struct RepairRequests::Sink {
  // Guards both pointers and is held while an answer is queued, so end() cannot return in the
  // middle of a send. A null book means the loop has ended.
  std::mutex mu;
  FeedbackBook* book = nullptr;
  const authority::SessionPermissions* permissions = nullptr;

  // Queued only while the session may still receive video.
  void send(const std::string& answer) {
    std::lock_guard lk(mu);
    if (book == nullptr || permissions == nullptr || !permissions->may_receive_video()) return;
    (void)book->queue_repair_answer(answer);
  }
  // A clock answer: the session's permissions do not gate it.
  void send_clock(const std::string& answer) {
    std::lock_guard lk(mu);
    if (book != nullptr) (void)book->queue_repair_answer(answer);
  }
};

std::string skew_answer(std::uint64_t t0, std::uint64_t host_t_us) {
  return R"({"host_t_us":)" + std::to_string(host_t_us) + R"(,"t":"skew","t0":)" + std::to_string(t0) + "}";
}

void RepairRequests::skew(const input::ClientMessage::Skew& probe, std::uint64_t host_t_us) {
  sink_->send_clock(skew_answer(probe.t0, host_t_us));
}

namespace {

bool gone(std::optional<Refusal> r) {
  return r == Refusal::Missing || r == Refusal::Expired || r == Refusal::WrittenOff || r == Refusal::AbandonedBudget;
}

// Parameters are taken by value because the coroutine outlives the handle() call that borrowed the
// request; the shared sink stays alive even if RepairRequests is destroyed first.
rt::Task<void> answer_later(input::ClientMessage::DcRepair request, std::uint16_t count,
                            dc_repair::ReceiptReceiver receipt, std::shared_ptr<RepairRequests::Sink> sink) {
  auto got = co_await std::move(receipt);
  // A repair that went without a receipt answers as a closed handle.
  const dc_repair::Receipt r = got ? *got : dc_repair::Receipt{.outcome = Refusal::Closed};
  sink->send(dc_repair_answer(request, count, r));
}

}  // namespace

std::string dc_repair_answer(const input::ClientMessage::DcRepair& request, std::uint16_t count,
                             const dc_repair::Receipt& receipt) {
  // The default nlohmann object is sorted by key, so the order written here does not affect the
  // text.
  nlohmann::json j = {{"t", "dc_repair_result"},
                      {"session", request.session},
                      {"clock", request.clock},
                      {"lane_inc", request.lane_inc},
                      {"source_gen", request.source_gen},
                      {"wire_gen", request.wire_gen},
                      {"sid", request.sid},
                      {"epoch", request.epoch},
                      {"seq", request.seq},
                      {"request", request.request},
                      {"count", count},
                      {"accepted", !receipt.outcome.has_value()},
                      {"gone", gone(receipt.outcome)},
                      {"reason", receipt.outcome ? std::string(dc_repair::refusal_name(*receipt.outcome)) : "sent"},
                      {"accepted_bytes", receipt.sent_bytes},
                      {"uncertain_bytes", receipt.charged_unconfirmed_bytes}};
  if (request.chunk_version == 2) j["chunk_version"] = 2;
  if (request.whole) j["whole"] = *request.whole;
  // The viewer's texts may hold anything; they are written back escaped.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RepairRequests::RepairRequests(FeedbackBook* book, const authority::SessionPermissions* permissions)
    : sink_(std::make_shared<Sink>()) {
  sink_->book = book;
  sink_->permissions = permissions;
  if (platform::env::read("TAVRIC_LANE_TRACE").is_set()) clock_trace_budget_ = 8;
}

void RepairRequests::clock(const input::ClientMessage::DcRepairClock& request) {
  FeedbackBook* book = nullptr;
  {
    // The lock ends before the book is asked, because send() below takes the same non-recursive
    // mutex and would deadlock. The copied pointer is used unlocked, so end() must not run during
    // this call.
    std::lock_guard lk(sink_->mu);
    if (sink_->book == nullptr || sink_->permissions == nullptr || !sink_->permissions->may_receive_video()) return;
    book = sink_->book;
  }
  const auto reply = book->dc_repair_clock(request);
  if (!reply) return;
  // Tested before the decrement so the unsigned budget stops at 0: starting from 8, a ninth reply
  // is sent but not logged.
  if (clock_trace_budget_ > 0) {
    --clock_trace_budget_;
    TAVRIC_INFO("tavric_host::control", "repair clock created", {"session", request.session}, {"clock", request.clock},
                {"lane_inc", request.lane_inc}, {"nonce", request.nonce}, {"host_now_us", reply->host_now_us});
  }
  sink_->send(reply->text);
}

RepairRequests::~RepairRequests() { end(); }

void RepairRequests::end() {
  // Dropping the handles aborts the waiting tasks. A send already holding the mutex finishes
  // before the lock below is gained, and a later one finds null pointers.
  tasks_.clear();
  std::lock_guard lk(sink_->mu);
  sink_->book = nullptr;
  sink_->permissions = nullptr;
}

void RepairRequests::handle(const input::ClientMessage::DcRepair& request) {
  FeedbackBook* book = nullptr;
  {
    std::lock_guard lk(sink_->mu);
    if (sink_->book == nullptr || sink_->permissions == nullptr || !sink_->permissions->may_receive_video()) return;
    book = sink_->book;
  }
  // Reaped before the limit is checked, or finished tasks would hold slots: with 8 held and 2
  // finished, 6 remain and the new request may make 7.
  std::erase_if(tasks_, [](auto& t) { return t.handle().is_finished(); });
  const bool whole = request.whole.has_value();
  // A whole request reports 0 until the book gives the unit's chunk count, so a malformed one
  // carrying count 3 is still answered with 0.
  std::uint16_t count = whole ? 0 : request.count.value_or(0);
  dc_repair::ReplayStart started = Refusal::Budget;
  // The limit comes before the shape checks, so with 8 pending even a malformed request is
  // answered Budget.
  if (tasks_.size() >= kMaxRepairAnswers) {
    started = Refusal::Budget;
  } else if (whole) {
    if (request.count || request.missing || *request.whole != 1) {
      started = Refusal::InvalidIndexes;
    } else {
      auto [chunks, outcome] = book->dc_repair_request_whole(request);
      count = chunks;
      started = std::move(outcome);
    }
  } else if (!request.count || !request.missing) {
    started = Refusal::InvalidIndexes;
  } else {
    started = book->dc_repair_request_versioned(request);
  }
  if (auto* refused = std::get_if<Refusal>(&started)) {
    sink_->send(dc_repair_answer(request, count, dc_repair::Receipt{.outcome = *refused}));
    return;
  }
  auto receipt = std::get<dc_repair::ReceiptReceiver>(std::move(started));
  tasks_.emplace_back(rt::spawn(answer_later(request, count, std::move(receipt), sink_)));
}

}  // namespace tavric_host::control
