// The session's program units. MAIN runs the whole dialogue and never
// returns; INLIST lists the model; CORREC changes it one value at a time.
#pragma once

#include <cstdint>

namespace qx::session {

[[noreturn]] void MAIN();
void INLIST(const std::int32_t& IOUT);
void CORREC();

}  // namespace qx::session
