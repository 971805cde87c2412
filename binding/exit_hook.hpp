#pragma once
// The end of a run when the interpreter exits with it going.
#include "binding/py.hpp"

namespace vesk::py {

// Registers, through the atexit module, the call that ends a run still going
// when the interpreter exits: it runs while the interpreter and the run's
// threads are whole, before the interpreter winds down. No signal handler
// and no other process-wide setting is involved. Raises on failure.
void register_exit_hook();

}  // namespace vesk::py
