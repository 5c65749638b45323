// A death test forks the test program, and the emulator's thread may hold
// the allocator's lock at that moment.  The child then ends through the
// product's exit(), and the leak check at exit would wait for that lock for
// ever.  The child's memory is the parent's, whose own check at its end
// covers it; so the child skips the check.
#include <gtest/gtest.h>

extern "C" int __lsan_is_turned_off() { return testing::internal::InDeathTestChild() ? 1 : 0; }
