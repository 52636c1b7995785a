/*
 * Runs a table of field and failure pairs through messages::text and compares whole sentences, so
 * a changed word or space shows up. Three fields cover the ways a name is chosen, and the rows
 * cover each kind of failure.
 */
#include "velid-webdata/rewrite/messages.h"

#include <gtest/gtest.h>

namespace velid_webdata_rewrite::messages {
namespace {

TEST(MessagesTest, EachFailureReadsAsASentence) {
  // The blanks around the label must not reach the sentence.
  const FieldName title{"Title", " Book title "};
  const FieldName price{"Price", std::nullopt};
  // A label of nothing but blanks counts as no label, so the sentences say Code.
  const FieldName code{"Code", "   "};
  struct Case {
    FieldName field;
    FieldFailure failure;
    const char* text;
  };
  // The four BothBounds rows run through every pairing of inclusive and exclusive ends, and counts
  // 0, 1 and 2 fix where the singular is used.
  const Case cases[] = {
      {title, Required{}, "Book title is required"},
      {code, Required{}, "Code is required"},
      {price, KeyRequired{}, "Price is required: the new key gives every key property"},
      {price, NotWritable{"it is computed"}, "Price cannot be written: it is computed"},
      {code, Pattern{}, "Code does not match the required pattern"},
      {code, NotAllowed{}, "Code is not an allowed value"},
      {price, LowerBound{"0", true}, "Price must be greater than 0"},
      {price, LowerBound{"0", false}, "Price must be at least 0"},
      {price, UpperBound{"9.99", true}, "Price must be less than 9.99"},
      {price, UpperBound{"9.99", false}, "Price must be at most 9.99"},
      {price, BothBounds{"1", false, "10", false}, "Price must be between 1 and 10"},
      {price, BothBounds{"1", false, "10", true}, "Price must be at least 1 and less than 10"},
      {price, BothBounds{"1", true, "10", true}, "Price must be greater than 1 and less than 10"},
      {price, BothBounds{"1", true, "10", false}, "Price must be greater than 1 and at most 10"},
      {price, OutOfRange{}, "Price is out of range"},
      {code, MinLength{1}, "Code must be at least 1 character"},
      {code, MinLength{0}, "Code must be at least 0 characters"},
      {code, MaxLength{2}, "Code must be at most 2 characters"},
      {code, MaxLength{1}, "Code must be at most 1 character"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every sentence that differs.
  for (const Case& c : cases) EXPECT_EQ(text(c.field, c.failure), c.text);
}

}  // namespace
}  // namespace velid_webdata_rewrite::messages
