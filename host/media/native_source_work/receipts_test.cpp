/*
 * Follows the pending bytes of one Work through a book that is filled to its bound, to show that
 * refused and removed lists both return what they reserved.
 */
#include "host/media/native_source_work/receipts.h"

#include <gtest/gtest.h>

#include "host/media/native_source_work/testing/reserve.h"

namespace tavric_host::native_source_work {
namespace {

TEST(Receipts, RefusedListsGiveBackTheirBytes) {
  Work work;
  Receipts book;
  ASSERT_TRUE(book.insert(1, {}));
  EXPECT_EQ(book.size(), 0u) << "an empty list takes no entry";
  ASSERT_TRUE(book.insert(1, {testing::reserve(work, 10), testing::reserve(work, 11)}));
  const auto duplicate = book.insert(1, {testing::reserve(work, 12)});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "duplicate work submission receipt");
  EXPECT_EQ(work.snapshot().pending, 21u) << "the duplicate's bytes are back";
  // Ids 2 to 256 join id 1 to make exactly 256 entries. These Encodings reserve nothing on `work`,
  // so its pending bytes stay at 10 + 11 = 21.
  for (std::uint32_t id = 2; id <= Receipts::kBound; ++id) {
    ASSERT_TRUE(book.insert(id, {Encoding(id)}));
  }
  const auto full = book.insert(1000, {testing::reserve(work, 5)});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "work submission receipt bound reached");
  EXPECT_EQ(work.snapshot().pending, 21u);
  // The returned list is a temporary that dies with this statement, which gives back the last 21
  // bytes.
  EXPECT_EQ(book.remove(1).size(), 2u);
  EXPECT_TRUE(book.remove(1).empty()) << "removed once";
  EXPECT_TRUE(book.insert(1000, {Encoding(1)})) << "room again";
  const Snapshot s = work.snapshot();
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.open_encodings, 0u);
  EXPECT_EQ(s.unsent_frames, 0u);
}

}  // namespace
}  // namespace tavric_host::native_source_work
