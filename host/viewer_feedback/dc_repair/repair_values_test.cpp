/*
 * Checks that tickets compare by every field and that refusals keep their byte values and names.
 */
#include "host/viewer_feedback/dc_repair/repair_values.h"

#include <gtest/gtest.h>

namespace tavric_host::dc_repair {
namespace {

TEST(Ticket, EveryFieldTakesPartInEquality) {
  const Ticket base{1, 2, 3, 4, 5, 6, 7, 8};
  Ticket t = base;
  EXPECT_EQ(t, base);
  // Each call changes a fresh copy of `base`, so an inequality can come only from the one field
  // the lambda touched.
  const auto differs = [&](auto mutate) {
    Ticket other = base;
    mutate(other);
    return other != base;
  };
  EXPECT_TRUE(differs([](Ticket& x) { x.feedback_inc++; }));
  EXPECT_TRUE(differs([](Ticket& x) { x.lane_inc++; }));
  EXPECT_TRUE(differs([](Ticket& x) { x.source_gen++; }));
  EXPECT_TRUE(differs([](Ticket& x) { x.sid++; }));
  EXPECT_TRUE(differs([](Ticket& x) { x.epoch++; }));
  EXPECT_TRUE(differs([](Ticket& x) { x.wire_generation++; }));
  EXPECT_TRUE(differs([](Ticket& x) { x.seq++; }));
  EXPECT_TRUE(differs([](Ticket& x) { x.fid++; }));
}

TEST(Refusal, ByteFormAndNames) {
  struct Case {
    std::uint8_t byte;
    std::optional<Refusal> refusal;
    std::string_view name;
  };
  // 12 is the first byte past the last refusal and 255 is the byte for none; both read as none.
  const Case cases[] = {
      {0, Refusal::Owner, "Owner"},
      {5, Refusal::WrittenOff, "WrittenOff"},
      {9, Refusal::AbandonedBudget, "AbandonedBudget"},
      {11, Refusal::Cancelled, "Cancelled"},
      {12, std::nullopt, ""},
      {255, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.byte});
    EXPECT_EQ(refusal_from_byte(c.byte), c.refusal);
    // The way back is checked only for real refusals, since it is not symmetric for the rest: 12
    // reads as none, and none is written as 255.
    if (c.refusal) {
      EXPECT_EQ(refusal_to_byte(c.refusal), c.byte);
      EXPECT_EQ(refusal_name(*c.refusal), c.name);
    }
  }
  EXPECT_EQ(refusal_to_byte(std::nullopt), kNoRefusal);
}

}  // namespace
}  // namespace tavric_host::dc_repair
