#include "velid-webdata/ir/shared_str.h"

#include <gtest/gtest.h>

#include <compare>
#include <functional>
#include <string>
#include <utility>

namespace velid_webdata_ir::shared_str {
namespace {

// The empty text of a default-constructed name holds no allocation; it must
// still be the same text as any other empty one, to every reader.
TEST(SharedStr, TheUnallocatedEmptyTextIsAnEmptyTextLikeAnyOther) {
  const SharedStr none;
  const SharedStr made("");
  SharedStr moved("ab");
  const SharedStr taken = std::move(moved);
  for (const SharedStr* s :
       {&none, &made,
        static_cast<const SharedStr*>(&moved)}) {  // NOLINT(bugprone-use-after-move): reading it is the test
    EXPECT_TRUE(s->empty());
    EXPECT_EQ(s->size(), 0U);
    EXPECT_EQ(s->view(), "");
    EXPECT_EQ(s->str(), "");
    EXPECT_EQ(*s, none);
    EXPECT_EQ(*s, made);
    EXPECT_EQ(std::hash<SharedStr>{}(*s), std::hash<SharedStr>{}(made));
    EXPECT_TRUE(std::is_eq(*s <=> made));
    EXPECT_TRUE(std::is_lt(*s <=> taken));
  }
  EXPECT_EQ(taken.view(), "ab");
  EXPECT_TRUE(SharedStr().same(none));
  EXPECT_FALSE(made.same(none));  // an allocated empty text is its own
}

}  // namespace
}  // namespace velid_webdata_ir::shared_str
