#include "strict-json/error.h"

#include <charconv>
#include <utility>

namespace strict_json::error {

namespace {

bool parse_digits(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

Error::~Error() = default;

Error Error::syntax(ErrorCode code, std::uint64_t line, std::uint64_t column) {
  return Error(std::make_unique<Record>(Record{code, line, column, {}}));
}

Error Error::custom(std::string message) {
  // Reads back the position suffix that `to_string` writes, so an error that
  // went through its text form keeps its position.
  constexpr std::string_view at_line = " at line ";
  constexpr std::string_view column_word = " column ";
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  if (auto at = message.rfind(at_line); at != std::string::npos) {
    std::string_view rest = std::string_view(message).substr(at + at_line.size());
    auto sep = rest.find(column_word);
    std::uint64_t l = 0;
    std::uint64_t c = 0;
    if (sep != std::string_view::npos && parse_digits(rest.substr(0, sep), l) &&
        parse_digits(rest.substr(sep + column_word.size()), c)) {
      message.resize(at);
      line = l;
      column = c;
    }
  }
  return Error(std::make_unique<Record>(Record{ErrorCode::Custom, line, column, std::move(message)}));
}

Error Error::invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string text = "invalid type: ";
  text.append(unexpected).append(", expected ").append(expected);
  return custom(std::move(text));
}

Error Error::invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string text = "invalid value: ";
  text.append(unexpected).append(", expected ").append(expected);
  return custom(std::move(text));
}

Error Error::invalid_length(std::uint64_t count, std::string_view expected) {
  std::string text = "invalid length ";
  text.append(std::to_string(count)).append(", expected ").append(expected);
  return custom(std::move(text));
}

Error Error::unknown_variant(std::string_view name, std::initializer_list<std::string_view> allowed) {
  std::string text = "unknown variant `";
  text.append(name).append("`");
  if (allowed.size() == 0) {
    text.append(", there are no variants");
    return custom(std::move(text));
  }
  text.append(", expected ");
  auto quoted = [&](std::string_view n) { text.append("`").append(n).append("`"); };
  if (allowed.size() == 1) {
    quoted(*allowed.begin());
  } else if (allowed.size() == 2) {
    quoted(*allowed.begin());
    text.append(" or ");
    quoted(*(allowed.begin() + 1));
  } else {
    text.append("one of ");
    bool first = true;
    for (auto n : allowed) {
      if (!first) text.append(", ");
      first = false;
      quoted(n);
    }
  }
  return custom(std::move(text));
}

Error Error::missing_field(std::string_view name) {
  std::string text = "missing field `";
  text.append(name).append("`");
  return custom(std::move(text));
}

Error Error::duplicate_field(std::string_view name) {
  std::string text = "duplicate field `";
  text.append(name).append("`");
  return custom(std::move(text));
}

Category Error::category() const {
  switch (record_->code) {
    case ErrorCode::Custom: return Category::Data;
    case ErrorCode::EndInArray:
    case ErrorCode::EndInObject:
    case ErrorCode::EndInString:
    case ErrorCode::EndInValue: return Category::Eof;
    default: return Category::Syntax;
  }
}

std::string Error::to_string() const {
  std::string text = record_->code == ErrorCode::Custom ? record_->message : std::string(code_text(record_->code));
  if (record_->line != 0) {
    text.append(" at line ")
        .append(std::to_string(record_->line))
        .append(" column ")
        .append(std::to_string(record_->column));
  }
  return text;
}

Error Error::with_position(std::uint64_t line, std::uint64_t column) && {
  record_->line = line;
  record_->column = column;
  return std::move(*this);
}

std::string_view category_name(Category category) {
  switch (category) {
    case Category::Io: return "Io";
    case Category::Syntax: return "Syntax";
    case Category::Data: return "Data";
    case Category::Eof: return "Eof";
  }
  return "Data";
}

std::string_view code_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::Custom: return "data error";
    case ErrorCode::EndInArray: return "input ended inside an array";
    case ErrorCode::EndInObject: return "input ended inside an object";
    case ErrorCode::EndInString: return "input ended inside a string";
    case ErrorCode::EndInValue: return "input ended where a value was due";
    case ErrorCode::ColonExpected: return "a colon must follow an object key";
    case ErrorCode::CommaOrBracketExpected: return "a comma or closing bracket must follow an array element";
    case ErrorCode::CommaOrBraceExpected: return "a comma or closing brace must follow an object member";
    case ErrorCode::LiteralMismatch: return "misspelled true, false or null";
    case ErrorCode::ValueExpected: return "this byte cannot start a value";
    case ErrorCode::BadEscape: return "unknown escape in a string";
    case ErrorCode::BadNumber: return "malformed number";
    case ErrorCode::NumberOverflow: return "number too large for a double";
    case ErrorCode::InvalidUtf8: return "string is not well-formed UTF-8";
    case ErrorCode::ControlCharacter: return "raw control character in a string";
    case ErrorCode::KeyNotString: return "object key is not a string";
    case ErrorCode::LoneSurrogate: return "unpaired surrogate in a unicode escape";
    case ErrorCode::CommaBeforeClose: return "comma before a closing bracket";
    case ErrorCode::DataAfterValue: return "unexpected data after the value";
    case ErrorCode::SurrogateEscapeExpected: return "high surrogate escape without a following low surrogate escape";
    case ErrorCode::NestingTooDeep: return "arrays and objects nested too deeply";
  }
  return "error";
}

}  // namespace strict_json::error
