/*
 * Checks that the receipt book refuses a duplicate id and an entry beyond its bound.
 */
#include "host/native_source_work/receipts.h"

#include <gtest/gtest.h>

namespace tavric_host::native_source_work {
namespace {

TEST(Receipts, DuplicatesAndTheBoundAreRefused) {
  Receipts book;
  ASSERT_TRUE(book.insert(1, {{10}, {11}}));
  const auto duplicate = book.insert(1, {{12}});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "duplicate work submission receipt");
  // Receipt 1 is already booked, so ids 2 to 256 fill the book to exactly kBound.
  for (std::uint32_t id = 2; id <= Receipts::kBound; ++id) {
    ASSERT_TRUE(book.insert(id, {}));
  }
  const auto full = book.insert(1000, {{1}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "work submission receipt bound reached");
  // Two items show that the refused duplicate left the first list untouched.
  EXPECT_EQ(book.remove(1).size(), 2u);
  EXPECT_TRUE(book.remove(1).empty()) << "removed once";
  EXPECT_TRUE(book.insert(1000, {{1}})) << "room again";
}

}  // namespace
}  // namespace tavric_host::native_source_work
