// The native feedback timing trace: which messages it traces, its rows and
// their quota.
#include "host/policy/native_feedback_diag/native_feedback_diag.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_feedback_diag {
namespace {

using namespace std::chrono_literals;
using platform::runtime::Instant;

// An hour past the epoch, so that the quota's opening time is not zero.
constexpr Instant kT0 = Instant(1h);

// Views the string's own storage, so the string must outlive the span, and the buffer identity is
// that of `s.data()`.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A "native_presented" message padded with spaces to exactly `size` bytes.
std::string presented_of_size(std::size_t size) {
  std::string s = R"({"t":"native_presented","rtp_ts":90000,"seq":7})";
  // The spaces go in before the closing brace, so the text stays valid JSON. The text has 47
  // bytes, so 256 takes 209 spaces; a size below 47 would wrap the subtraction.
  s.insert(s.size() - 1, size - s.size(), ' ');
  return s;
}

TEST(NativeFeedbackDiag, OnlyShortNativePresentedMessagesAreTraced) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<Message> parsed;  // buffer filled in below
  };
  // The pair of 256 and 257 bytes pins the size limit from both sides, and 4294967296 is the first
  // value that no longer fits 32 bits.
  const Case cases[] = {
      {"256 bytes", presented_of_size(256), Message{.seq = 7, .rtp_ts = 90000}},
      {"257 bytes", presented_of_size(257), std::nullopt},
      {"no seq", R"({"t":"native_presented","rtp_ts":5,"other":[1]})", Message{.rtp_ts = 5}},
      {"seq null", R"({"t":"native_presented","rtp_ts":5,"seq":null})", Message{.rtp_ts = 5}},
      {"another kind", R"({"t":"link_fb","rtp_ts":5})", std::nullopt},
      {"no rtp_ts", R"({"t":"native_presented"})", std::nullopt},
      {"rtp_ts past 32 bits", R"({"t":"native_presented","rtp_ts":4294967296})", std::nullopt},
      {"a negative seq", R"({"t":"native_presented","rtp_ts":5,"seq":-1})", std::nullopt},
      {"not JSON", "native_presented", std::nullopt},
      {"an array", "[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto expected = c.parsed;
    // The identity depends on where this case's text lies, which is known only once the array
    // exists. Parsing must see the same pointer, so both lines use `c.text`.
    if (expected) expected->buffer = buffer_identity(c.text.data());
    EXPECT_EQ(parse_message(bytes_of(c.text)), expected) << c.what;
  }
}

TEST(NativeFeedbackDiag, BufferIdentitiesTellBuffersApartWithoutTheirAddress) {
  const std::string a = "x", b = "y";
  EXPECT_EQ(buffer_identity(a.data()), buffer_identity(a.data()));
  // Two live strings have different storage and the mixing is one-to-one, so this holds for
  // whatever key the process drew.
  EXPECT_NE(buffer_identity(a.data()), buffer_identity(b.data()));
  EXPECT_NE(buffer_identity(a.data()), reinterpret_cast<std::uintptr_t>(a.data()));
}

TEST(NativeFeedbackDiag, RowsCarryTheirKeysInOrder) {
  const Message m{.seq = std::nullopt, .buffer = 4096, .rtp_ts = 90000};
  const Quota::Slot slot{.serial = 3, .us = 1500, .limit = false};
  const std::string pid = std::to_string(::getpid());
  // Compares the whole text rather than parsed JSON, which would not notice a change in key order.
  EXPECT_EQ(timing_row("dispatch-start", m, 42, slot),
            R"({"buffer":4096,"owner":42,"pid":)" + pid +
                R"(,"rtp_ts":90000,"seq":null,"serial":3,"stage":"dispatch-start","us":1500})");
  // The limit slot replaces "stale-au" while owner, ordinal and timestamp stay; the absent age
  // appears as null.
  EXPECT_EQ(outcome_row(42, 90000, "stale-au", 2, std::nullopt, Quota::Slot{.serial = 1, .us = 0, .limit = true}),
            R"({"age_ms":null,"ordinal":2,"outcome":"limit","owner":42,"pid":)" + pid +
                R"(,"rtp_ts":90000,"serial":1,"us":0})");
}

TEST(NativeFeedbackDiag, AQuotaWrites20000RowsThenOneLimitRow) {
  Quota quota;
  std::optional<Quota::Slot> slot;
  for (std::uint64_t i = 1; i <= kRowsPerQuota; ++i) {
    // The first take is at 1 µs, so row 20,000 comes at 20,000 µs and reads 19,999 µs since the
    // first.
    slot = quota.take(kT0 + std::chrono::microseconds(i));
    ASSERT_TRUE(slot.has_value());
    ASSERT_FALSE(slot->limit) << i;
  }
  EXPECT_EQ(slot->serial, kRowsPerQuota);
  EXPECT_EQ(slot->us, kRowsPerQuota - 1) << "counted from the first row";
  // Well within the 300 s window, so it is the count that makes this the limit row.
  const auto last = quota.take(kT0 + 1s);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->serial, 20'001U);
  EXPECT_TRUE(last->limit);
  EXPECT_FALSE(quota.take(kT0 + 2s).has_value());
  // Going past the window must not earn a second limit row once the count has already spent the
  // quota.
  EXPECT_FALSE(quota.take(kT0 + 400s).has_value());
}

TEST(NativeFeedbackDiag, AfterItsWindowAQuotaWritesOneLimitRow) {
  Quota quota;
  ASSERT_EQ(quota.take(kT0)->serial, 1U);
  ASSERT_EQ(quota.take(kT0 + 299s)->serial, 2U);
  // The window ends at exactly 300 s, not after it: 299 s still gave an ordinary row. Only two
  // rows were used, so here time alone closes the quota.
  const auto late = quota.take(kT0 + 300s);
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(late->limit);
  EXPECT_EQ(late->serial, 3U);
  EXPECT_EQ(late->us, 300'000'000U);
  EXPECT_FALSE(quota.take(kT0 + 301s).has_value());
}

TEST(NativeFeedbackDiag, ObserveTracesOnlyWhenSwitchedOn) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  // Swaps the process-wide log for a recorder. The filter must let info through, the level the
  // rows are written at.
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  const std::string text = R"({"t":"native_presented","rtp_ts":12})";
  {
    // Each block overrides the switch for itself, so the test does not depend on the environment
    // it runs in.
    platform::env::Switch<bool>::ScopedOverride off(kEnabled, false);
    Quota quota;
    EXPECT_FALSE(observe("dispatch-start", bytes_of(text), 9, quota, kT0).has_value());
    EXPECT_TRUE(log->events().empty());
  }
  {
    platform::env::Switch<bool>::ScopedOverride on(kEnabled, true);
    Quota quota;
    const auto seen = observe("dispatch-start", bytes_of(text), 9, quota, kT0);
    ASSERT_TRUE(seen.has_value());
    record("dispatch-end", *seen, 9, quota, kT0 + 250us);
    // A message of another kind is not traced and takes no row, which is why two events are
    // expected below.
    EXPECT_FALSE(observe("dispatch-start", bytes_of(R"({"t":"link_fb"})"), 9, quota, kT0).has_value());
    const auto events = log->events();
    ASSERT_EQ(events.size(), 2U);
    std::vector<nlohmann::json> rows;
    for (const auto& e : events) {
      EXPECT_EQ(e.level, platform::log::Level::info);
      const auto at = e.payload.find("native_feedback_timing=");
      ASSERT_NE(at, std::string::npos) << e.payload;
      EXPECT_TRUE(e.payload.starts_with("native feedback timing ")) << e.payload;
      std::string value = e.payload.substr(at + std::string_view("native_feedback_timing=").size());
      // The log may print the row bare or as a quoted string. The quoted form is itself a JSON
      // string, so one parse removes the quotes and escapes and the next reads the row.
      if (value.starts_with('"')) value = nlohmann::json::parse(value).get<std::string>();
      rows.push_back(nlohmann::json::parse(value));
    }
    EXPECT_EQ(rows[0]["stage"], "dispatch-start");
    EXPECT_EQ(rows[0]["serial"], 1);
    EXPECT_EQ(rows[0]["us"], 0);
    EXPECT_EQ(rows[1]["stage"], "dispatch-end");
    EXPECT_EQ(rows[1]["serial"], 2);
    // The second row was recorded 250 µs after the first, which opened the quota.
    EXPECT_EQ(rows[1]["us"], 250);
    EXPECT_EQ(rows[1]["owner"], 9);
    EXPECT_EQ(rows[1]["rtp_ts"], 12);
  }
  // Puts the global log back, so later tests do not write into this recorder.
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::native_feedback_diag
