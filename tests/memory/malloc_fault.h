// Makes malloc fail on demand. The test executable is linked with
// --wrap=malloc, so every call of malloc from its own objects and from the
// static portdex library goes through the counting wrapper.
#pragma once

namespace portdex_test {

// The nth call of malloc from now (1 is the next one) returns null with
// errno ENOMEM; the calls after it succeed again. 0 disarms.
void fail_malloc_call(unsigned long nth);

// Calls of malloc made through the wrapper so far.
unsigned long malloc_calls();

}  // namespace portdex_test
