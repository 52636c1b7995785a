// Ids unique over the process: one sequence that books, hubs, sessions and
// carriers take their tokens from where a value handed out once must never
// name another's record: a stale page's recovery token, a finished session's
// lane ticket, an old book's epoch, a closed connection's number. Values
// start at 1 and only grow, so 0 is never handed out and stays free to mean
// "none"; two takers see different values, in whatever order they ask.
//
//   const std::uint64_t epoch = process_ids::next();
//
// Ids that carry no such promise (a table's own keys)
// come from whoever owns the table instead.
#pragma once

#include <cstdint>

namespace tavric_host::process_ids {

// The next id of the process; never 0, never one handed out before.
std::uint64_t next() noexcept;

}  // namespace tavric_host::process_ids
