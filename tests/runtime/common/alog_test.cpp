#include "runtime/common/alog.h"
#include <gtest/gtest.h>
TEST(Alog, Compiles) { LOG_ERROR("hello ", 1, ' ', VALUE(42), ERRNO(2)); }
