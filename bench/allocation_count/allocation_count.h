// How many times the global operator new has run in this benchmark program.
// The replacement lives in its own file so the code measured never sees it.
#pragma once

#include <cstddef>

std::size_t allocations_so_far() noexcept;
