// Internal consistency checks of the library. A check evaluates its condition
// once; on failure it calls the callback in force with the check's position,
// kind and condition text, and carries on after the check if that returns.
#pragma once

#include "portdex/assertions.h"

// A check that reports an explicit file name and line instead of its own
// position in the source, for checks whose report line is fixed output.
#define PORTDEX_CHECK_AT(file, line, kind, cond) \
  (__builtin_expect(!!(cond), 1) ? (void)0 : __assertion_failed((file), (line), (kind), #cond, 0))

#define PORTDEX_REQUIRE(cond) PORTDEX_CHECK_AT(__FILE__, __LINE__, assertion_require, cond)
#define PORTDEX_ENSURE(cond) PORTDEX_CHECK_AT(__FILE__, __LINE__, assertion_ensure, cond)
#define PORTDEX_INSIST(cond) PORTDEX_CHECK_AT(__FILE__, __LINE__, assertion_insist, cond)
#define PORTDEX_INVARIANT(cond) PORTDEX_CHECK_AT(__FILE__, __LINE__, assertion_invariant, cond)
