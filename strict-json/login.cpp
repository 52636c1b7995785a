#include "strict-json/login.h"

namespace strict_json::login {

namespace {

constexpr std::string_view expected = "struct Req";

Status read_array_body(de::Reader& reader, Req& req) {
  de::ArrayCursor cursor;
  auto more = reader.has_next_element(cursor);
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) {
    auto password = reader.read_string();
    if (!password) return std::unexpected(std::move(password.error()));
    req.password = std::move(*password);
  }
  return {};
}

Status read_object_body(de::Reader& reader, Req& req) {
  de::ObjectCursor cursor;
  bool have_password = false;
  for (;;) {
    auto more = reader.has_next_key(cursor);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    reader.input().discard();  // the key's quotation mark
    reader.scratch().clear();
    auto key = reader.input().parse_str(reader.scratch());
    if (!key) return std::unexpected(std::move(key.error()));
    bool is_password = reader.input().text(*key, reader.scratch()) == "password";
    if (is_password && have_password) return std::unexpected(Error::duplicate_field("password"));
    if (auto st = reader.expect_colon(); !st) return st;
    if (is_password) {
      auto password = reader.read_string();
      if (!password) return std::unexpected(std::move(password.error()));
      req.password = std::move(*password);
      have_password = true;
    } else if (auto st = reader.skip_value(); !st) {
      return st;
    }
  }
}

}  // namespace

Result<Req> read_login_body(de::Reader& reader) {
  int c = reader.skip_whitespace();
  if (c == -1) return std::unexpected(reader.peek_error(error::ErrorCode::EndInValue));
  if (c != '[' && c != '{') return std::unexpected(reader.peek_invalid_type(expected));
  if (auto st = reader.enter(); !st) return std::unexpected(std::move(st.error()));
  reader.input().discard();
  Req req;
  Status body = c == '[' ? read_array_body(reader, req) : read_object_body(reader, req);
  reader.leave();
  // The closing bracket is attempted even after a failure, so that a
  // positionless error gets the position where reading stopped.
  Status close = c == '[' ? reader.end_seq() : reader.end_map();
  if (!body) return std::unexpected(reader.fix_position(std::move(body.error())));
  if (!close) return std::unexpected(reader.fix_position(std::move(close.error())));
  return req;
}

}  // namespace strict_json::login
