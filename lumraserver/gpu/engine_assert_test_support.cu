#include "lumraserver/gpu/engine_assert_test_support.h"

SIMT_KERNEL(1, raise_engine_assertion) { SIMT_ASSERT(false, "raised by the test"); }
