// The I/O engine registry behind corvel::init: the engines of the file and
// network layers are registered in a program that calls none of their
// functions (this one includes nothing above runtime/thread, so a build that
// dropped their registrars fails here), init starts requested engines in flag
// order and fini stops the started ones in reverse, and a failing engine
// leaves the earlier ones for fini.
#include "runtime/thread/io_engine_registry.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/thread/corvel.h"

namespace {

using namespace corvel;

// For each flag, the registry must find its hooks, and the returned hooks must carry that same
// flag. Then init with all three flags, and fini, must both return 0.
TEST(IoEngineRegistry, EveryEngineOfTheLowerLayersIsLinkedIn) {
    for (uint64_t flag : {IO_ENGINE_LIBAIO, IO_ENGINE_SOCKET_EDGE, IO_ENGINE_EXPORTFS}) {
        IoEngineHooks hooks;
        EXPECT_TRUE(find_io_engine(flag, &hooks)) << flag;
        EXPECT_EQ(hooks.flag, flag);
    }
    ASSERT_EQ(
        init(EVENT_ENGINE_EPOLL, IO_ENGINE_LIBAIO | IO_ENGINE_SOCKET_EDGE | IO_ENGINE_EXPORTFS), 0);
    EXPECT_EQ(fini(), 0);
}

// Each test hook appends to s_calls when it is called, so the order of the recorded entries is the
// order in which init and fini called them. Tests clear it before calling init.
std::vector<std::string> s_calls;
int s_fail_errno = 0;

// Test engines on flags no build uses.
constexpr uint64_t kFirst = uint64_t{1} << 40;
// kFailing takes bit 41, between kFirst (bit 40) and kSecond (bit 42). In flag order it therefore
// starts after kFirst and before kSecond.
constexpr uint64_t kSecond = uint64_t{1} << 42;
constexpr uint64_t kFailing = uint64_t{1} << 41;  // between the two

// The static flag makes registration happen once per process. Another registration of the same
// flag would be refused with EEXIST, as the last test shows. The flag is set before the asserts,
// so a failed registration is not tried again.
void register_test_engines() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    ASSERT_EQ(register_io_engine({kFirst,
                                  [](const CorvelOptions&) {
                                      s_calls.push_back("init first");
                                      return 0;
                                  },
                                  [] { s_calls.push_back("fini first"); }}),
              0);
    ASSERT_EQ(register_io_engine({kSecond,
                                  [](const CorvelOptions& options) {
                                      // The second engine records options.aio_queue_depth, which
                                      // shows that init passes the caller's options through. With
                                      // a depth of 7 it records "init second 7".
                                      s_calls.push_back("init second " +
                                                        std::to_string(options.aio_queue_depth));
                                      return 0;
                                  },
                                  [] { s_calls.push_back("fini second"); }}),
              0);
    ASSERT_EQ(register_io_engine({kFailing,
                                  [](const CorvelOptions&) {
                                      s_calls.push_back("init failing");
                                      // The failing engine sets errno from s_fail_errno before
                                      // returning -1, so the caller of init sees that errno.
                                      errno = s_fail_errno;
                                      return -1;
                                  },
                                  [] { s_calls.push_back("fini failing"); }}),
              0);
}

TEST(IoEngineRegistry, InitStartsInFlagOrderFiniStopsInReverse) {
    register_test_engines();
    s_calls.clear();
    CorvelOptions options;
    options.aio_queue_depth = 7;
    // kSecond is written before kFirst, yet "init first" comes first. The start order follows the
    // bit position, not the order of the expression.
    ASSERT_EQ(init(EVENT_ENGINE_EPOLL, kSecond | kFirst | 2, options), 0);
    EXPECT_EQ(s_calls, (std::vector<std::string>{"init first", "init second 7"}));
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(s_calls, (std::vector<std::string>{"init first", "init second 7", "fini second",
                                                 "fini first"}));
}

TEST(IoEngineRegistry, AFailedEngineLeavesTheStartedOnesToFini) {
    register_test_engines();
    s_calls.clear();
    s_fail_errno = EMFILE;
    errno = 0;
    // kFailing stops init after kFirst has started, and kSecond is never started. fini then stops
    // only kFirst: the failing engine's fini is never called.
    EXPECT_EQ(init(EVENT_ENGINE_EPOLL, kFirst | kFailing | kSecond), -1);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(s_calls, (std::vector<std::string>{"init first", "init failing"}));
    EXPECT_EQ(fini(), 0);
    EXPECT_EQ(s_calls, (std::vector<std::string>{"init first", "init failing", "fini first"}));
}

// A zero flag, a flag with more than one bit, or a null init or fini hook gives EINVAL. A flag
// already taken, whether by a test engine or a built-in one, gives EEXIST.
TEST(IoEngineRegistry, RefusesBadAndRepeatedRegistrations) {
    register_test_engines();
    auto init_ok = [](const CorvelOptions&) { return 0; };
    auto fini_nop = [] {};
    struct Case {
        IoEngineHooks hooks;
        int err;
    } cases[] = {
        {{0, init_ok, fini_nop}, EINVAL},
        {{kFirst | kSecond, init_ok, fini_nop}, EINVAL},
        {{uint64_t{1} << 43, nullptr, fini_nop}, EINVAL},
        {{uint64_t{1} << 43, init_ok, nullptr}, EINVAL},
        {{kFirst, init_ok, fini_nop}, EEXIST},
        {{IO_ENGINE_LIBAIO, init_ok, fini_nop}, EEXIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hooks.flag);
        errno = 0;
        EXPECT_EQ(register_io_engine(c.hooks), -1);
        EXPECT_EQ(errno, c.err);
    }
    IoEngineHooks hooks;
    // The refused registrations leave nothing behind: bit 43 is never found, and a lookup with
    // more than one bit set finds nothing.
    EXPECT_FALSE(find_io_engine(uint64_t{1} << 43, &hooks));
    EXPECT_FALSE(find_io_engine(kFirst | kSecond, &hooks));
}

}  // namespace
