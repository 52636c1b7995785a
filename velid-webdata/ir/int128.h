// 128-bit integers of the compiler, named once so that pedantic builds accept them.
#pragma once

#include <string>

namespace velid_webdata_ir::int128 {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// Decimal digits of an unsigned 128-bit number.
std::string u128_to_string(u128 v);

}  // namespace velid_webdata_ir::int128
