// Linked into every test program: the environment is the suite's own before
// any test, or gtest, looks at it.
#include "tests/test_support.h"

namespace {

const bool g_environment_set = (set_own_test_environment(), true);

}  // namespace
