// Early return for the expected-based helpers of this library: binds the value
// of a successful result, or returns its error, which converts to the
// caller's error type (RewriteError and PolicyError take the IR's build
// errors, PolicyError also a RewriteError).
#pragma once

#include <expected>
#include <utility>

// NOLINTBEGIN(bugprone-macro-parentheses)
#define REWRITE_TRY(var, expr)                                 \
  auto var##_try_ = (expr);                                    \
  if (!var##_try_) return std::unexpected(var##_try_.error()); \
  auto var = std::move(*var##_try_)

#define REWRITE_CHECK(expr)                                      \
  do {                                                           \
    auto check_try_ = (expr);                                    \
    if (!check_try_) return std::unexpected(check_try_.error()); \
  } while (false)
// NOLINTEND(bugprone-macro-parentheses)
