/*
 * Waits for the first terminal event of a session's media, stops every child, and folds what it
 * learned into one result. The loop in `run_media_loop` keeps going until `outcome` is set;
 * teardown then fills a `TeardownFindings`, and `media_result` combines the two. Only outcomes
 * that count as a clean end look at the findings, while the others already carry their own error.
 * A child's end is read either in the loop or by `reap_or` at teardown, and the consumed flags
 * keep those two paths apart. The `describe` functions feed the summary log record and have no say
 * in the result.
 */
#include "host/lanes/stream_supervisor/media_loop.h"

#include <utility>
#include <variant>

#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace tavric_host::stream_supervisor {

namespace rt = platform::runtime;
using lane_pump::audio::AudioEnd;
using link_tick::EstimatorEnd;

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string describe_end(const ForwarderEnd& end) {
  switch (end.kind) {
    case ForwarderEnd::Kind::SourceClosed: return "SourceClosed";
    case ForwarderEnd::Kind::TransportFailed: return "TransportFailed(" + quoted(end.text) + ")";
    case ForwarderEnd::Kind::Aborted: break;
  }
  return "Aborted(" + quoted(end.text) + ")";
}

// Without a session reaper the children that miss their bound would be lost;
// the loop always has the set's.
template <typename T>
rt::Task<ChildOutcome<T>> reap_or(bool consumed, rt::JoinHandle<T> handle, std::string_view what,
                                  const LaneReaper& reaper) {
  // The flag has to be tested before the handle. The loop empties the handle once it has taken a
  // child's end, so the other order would report a child that did run as `NotRun`.
  if (consumed) co_return ChildOutcome<T>::consumed();
  if (!handle) co_return ChildOutcome<T>::not_run();
  co_return co_await reap_child<T>(kChildReapBound, what, ChildHandle<T>(std::move(handle)), reaper);
}

}  // namespace

// The closing `else` stands for `Reconcile`. A new alternative without an `error` member fails to
// compile there, so it needs its own branch here and in `media_result`.
std::string describe(const MediaOutcome& outcome) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, MediaOutcome::Stopped>) {
          return "Stopped";
        } else if constexpr (std::is_same_v<V, MediaOutcome::Fatal>) {
          return "Fatal(" + quoted(v.text) + ")";
        } else if constexpr (std::is_same_v<V, MediaOutcome::Estimator>) {
          return v.end ? "Estimator(Ok(" + link_tick::describe_child_value(*v.end) + "))"
                       : "Estimator(Err(" + quoted(v.end.error()) + "))";
        } else if constexpr (std::is_same_v<V, MediaOutcome::Audio>) {
          return "Audio(" + quoted(v.text) + ")";
        } else if constexpr (std::is_same_v<V, MediaOutcome::Primary>) {
          return "Primary(" + describe_end(v.end) + ")";
        } else if constexpr (std::is_same_v<V, MediaOutcome::Secondary>) {
          return "Secondary { sid: " + std::to_string(v.sid) + ", transport: " + (v.transport ? "true" : "false") +
                 ", why: " + quoted(v.why) + " }";
        } else if constexpr (std::is_same_v<V, MediaOutcome::ControlGone>) {
          return "ControlGone";
        } else {
          return "Reconcile(" + quoted(v.error.text) + ")";
        }
      },
      outcome.value);
}

Result media_result(const MediaOutcome& outcome, const TeardownFindings& found) {
  // Findings are checked from most to least important: estimator, audio, late lane failure,
  // forwarder stop error. With a wedged audio task and a stop error on sid 1, the audio text is
  // returned and the stop error shows only in the log. The folds also log a child that completed
  // at teardown, so those records appear for clean ends only.
  const auto clean_end = [&found]() -> Result {
    if (Result r = fold_estimator_end(found.estimator); !r) return r;
    if (Result r = fold_audio_end(found.audio); !r) return r;
    if (found.late_fatal) {
      return fail("a transport-class lane failure was latched but lost the terminal race: " + *found.late_fatal);
    }
    return found.teardown;
  };
  return std::visit(
      [&](const auto& v) -> Result {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, MediaOutcome::Fatal> || std::is_same_v<V, MediaOutcome::Audio>) {
          return fail(v.text);
        } else if constexpr (std::is_same_v<V, MediaOutcome::Estimator>) {
          // An empty `end` means the join failed, which is an error. An estimator that returned a
          // value ended the session on purpose, so that case is only a warning and counts as a
          // clean end.
          if (!v.end) {
            return fail("the session's link estimator did not complete normally (" + v.end.error() +
                        ") — the session can no longer measure its link or constrain any chain");
          }
          TAVRIC_WARN(kSupervisorTarget, "session ended: link estimator reaped it", {"why", v.end->why});
          return clean_end();
        } else if constexpr (std::is_same_v<V, MediaOutcome::Primary>) {
          switch (v.end.kind) {
            case ForwarderEnd::Kind::SourceClosed: return clean_end();
            case ForwarderEnd::Kind::TransportFailed:
              return fail("primary transport failure ended the session: " + v.end.text);
            case ForwarderEnd::Kind::Aborted: break;
          }
          return fail("primary forwarder did not complete normally: " + v.end.text);
        } else if constexpr (std::is_same_v<V, MediaOutcome::Stopped>) {
          return clean_end();
        } else if constexpr (std::is_same_v<V, MediaOutcome::Secondary>) {
          const std::string sid = "sid " + std::to_string(v.sid);
          if (v.transport) return fail(sid + " transport failure ended the session: " + v.why);
          return fail(sid + " forwarder did not complete normally: " + v.why);
        } else if constexpr (std::is_same_v<V, MediaOutcome::ControlGone>) {
          return fail("control lane ended — the session cannot continue without it");
        } else {
          // Hands the `Error` on whole instead of rebuilding one from its text.
          return std::unexpected(v.error);
        }
      },
      outcome.value);
}

rt::Task<Result> run_media_loop(std::unique_ptr<MediaConsequences> consequences, MediaLoopInputs in) {
  rt::JoinHandle<AudioEnd> audio;
  rt::JoinHandle<EstimatorEnd> estimator;
  // A child that was not supplied leaves its handle empty, which keeps it out of the select and
  // later makes `reap_or` answer `NotRun`.
  if (in.audio) audio = rt::spawn(std::move(*in.audio));
  if (in.estimator) estimator = rt::spawn(std::move(*in.estimator));
  bool audio_consumed = false;
  bool estimator_consumed = false;
  bool completions_open = true;

  std::optional<MediaOutcome> outcome;
  while (!outcome) {
    // The argument order fixes the case numbers below, so the two must change together. The waits
    // are built anew on each pass and the losers are dropped, so `next_request` must not take a
    // request and then suspend again, or that request could be lost.
    auto ev = co_await rt::select_random(in.failure.wait(), rt::when(static_cast<bool>(estimator), estimator),
                                         rt::when(static_cast<bool>(audio), audio),
                                         rt::when(completions_open, in.done.recv()), consequences->next_request());
    switch (ev.index()) {
      case 0: outcome = MediaOutcome{MediaOutcome::Fatal{std::get<0>(std::move(ev))}}; break;
      case 1: {
        rt::JoinResult<EstimatorEnd> joined = std::get<1>(std::move(ev));
        // Clearing the handle and setting the flag belong together: the end has been taken here,
        // so teardown must report `Consumed` and not join again.
        estimator = {};
        estimator_consumed = true;
        MediaOutcome::Estimator end;
        if (joined) {
          end.end = *joined;
        } else {
          end.end = std::unexpected(joined.error().text());
        }
        outcome = MediaOutcome{std::move(end)};
        break;
      }
      case 2: {
        rt::JoinResult<AudioEnd> joined = std::get<2>(std::move(ev));
        // Unlike the estimator, audio may end while the loop goes on. The emptied handle is what
        // takes it out of the next select.
        audio = {};
        audio_consumed = true;
        if (!joined) {
          // A failed join or a failed lane ends the session. Any other audio end leaves `outcome`
          // empty, and video continues.
          outcome = MediaOutcome{
              MediaOutcome::Audio{"the session's audio task did not complete normally: " + joined.error().text()}};
        } else if (joined->kind == AudioEnd::Kind::LaneFailed) {
          outcome = MediaOutcome{MediaOutcome::Audio{joined->text}};
        } else {
          TAVRIC_INFO(kSupervisorTarget, "session audio singleton ended — video is unaffected",
                      {"end", lane_pump::audio::describe_child_value(*joined)});
        }
        break;
      }
      case 3: {
        std::optional<Completion> done = std::get<3>(std::move(ev));
        if (!done) {
          // A closed channel would be ready on every pass and turn the loop into a busy spin, so
          // it is waited on no more.
          completions_open = false;
          break;
        }
        // None keeps the loop running, for instance when a secondary's chain merely closed.
        outcome = consequences->completed(*done);
        break;
      }
      default: {
        std::optional<DesiredSubs> request = std::get<4>(std::move(ev));
        if (!request) {
          outcome = consequences->stop_requested() ? MediaOutcome{MediaOutcome::Stopped{}}
                                                   : MediaOutcome{MediaOutcome::ControlGone{}};
          break;
        }
        // Awaited inside the pass, so no other event is handled until the request has been
        // applied. Whatever happens meanwhile is seen on the next pass.
        if (Result applied = co_await consequences->apply(std::move(*request)); !applied) {
          outcome = MediaOutcome{MediaOutcome::Reconcile{std::move(applied.error())}};
        }
        break;
      }
    }
  }

  TeardownFindings found;
  // The forwarders stop first, then the estimator and audio are reaped one after the other, so the
  // two bounds add up to 4 s at worst.
  found.teardown = co_await consequences->shutdown();
  found.estimator = co_await reap_or(estimator_consumed, std::move(estimator), "estimator", in.reaper);
  found.audio = co_await reap_or(audio_consumed, std::move(audio), "audio", in.reaper);
  // Read last, so that a lane failure latched while the children were being stopped is still
  // found.
  found.late_fatal = in.failure.failed();
  // Runs once for whichever outcome ended the loop. The test is needed because calling an empty
  // `std::function` throws.
  if (in.end_key_saver) in.end_key_saver();

  const std::string why = describe(*outcome);
  const std::string teardown = found.teardown ? std::string("none") : found.teardown.error().text;
  const std::string est_end = describe(found.estimator);
  const std::string audio_end = describe(found.audio);
  const std::string late = found.late_fatal.value_or("none");
  TAVRIC_INFO(kSupervisorTarget, "session media ended", {"why", why}, {"teardown", teardown}, {"est_end", est_end},
              {"audio_end", audio_end}, {"late_fatal", late}, {"parked", in.reaper.parked_len()});
  // Comes after the summary record, so whatever the folds log follows it.
  co_return media_result(*outcome, found);
}

}  // namespace tavric_host::stream_supervisor
