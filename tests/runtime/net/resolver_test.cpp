// Name resolution through the system resolver: "*.localhost" names come
// from nss-myhostname (127.0.0.1 and ::1), ".invalid" never resolves.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "net_env.h"
#include "runtime/common/failure_cause.h"
#include "runtime/net/utils.h"

using namespace corvel;
using namespace corvel::net;
using corvel_test::LogCapture;
using net_test::kWait;
using net_test::NetVcpu;

namespace {
constexpr uint64_t kHour = 3600ULL * 1000 * 1000;
}

TEST(Resolver, LookupListsEveryAddress) {
    std::set<std::string> all;
    int n = _gethostbyname("corvel-test.localhost", [&](const IpAddress& a) {
        all.insert(a.to_string());
        return 0;
    });
    EXPECT_EQ(n, 2);
    EXPECT_EQ(all, (std::set<std::string>{"127.0.0.1", "::1"}));
    EXPECT_FALSE(_gethostbyname("corvel-test.localhost").undefined());
    LogCapture log;
    EXPECT_EQ(_gethostbyname("no-such-host.invalid", [](const IpAddress&) { return 0; }), -1);
    EXPECT_TRUE(log.contains("Fail to getaddrinfo: "));
    EXPECT_EQ(_gethostbyname(nullptr, [](const IpAddress&) { return 0; }), -1);
}

CORVEL_TEST_MT(Resolver, CachedAddressesComeInTurnAndCanBeForgotten, 1) {
    NetVcpu vcpu;
    std::unique_ptr<Resolver> r(new_cached_resolver(kHour, kWait));
    const char* host = "corvel-test.localhost";
    IpAddress a = r->resolve(host), b = r->resolve(host), c = r->resolve(host);
    ASSERT_FALSE(a.undefined());
    ASSERT_FALSE(b.undefined());
    EXPECT_NE(a, b) << "two addresses come in turn";
    EXPECT_EQ(a, c);
    // Forgetting one leaves the other.
    r->forget_address(host, a);
    EXPECT_EQ(r->resolve(host), b);
    EXPECT_EQ(r->resolve(host), b);
    // Forgetting the last drops the entry: the next resolve looks up again
    // and both are back.
    r->forget_address(host, b);
    r->forget_address(host, b);  // no entry now: nothing happens
    std::set<std::string> again = {r->resolve(host).to_string(), r->resolve(host).to_string()};
    EXPECT_EQ(again, (std::set<std::string>{"127.0.0.1", "::1"}));
    r->forget_address(host, IpAddress());  // undefined: the whole entry goes
    EXPECT_FALSE(r->resolve(host).undefined());
    r->forget_address("never-resolved.localhost", a);  // unknown host: nothing
}

CORVEL_TEST_MT(Resolver, HostThatDoesNotResolveFailsCleanly, 1) {
    NetVcpu vcpu;
    LogCapture log;
    std::unique_ptr<Resolver> r(new_cached_resolver(kHour, kWait));
    EXPECT_TRUE(r->resolve("no-such-host.invalid").undefined());
    // An unknown name is final and says which host: not ENOENT, which
    // callers read as a missing object.
    EXPECT_EQ(errno, kErrHostNotFound);
    EXPECT_EQ(failure_cause(kErrHostNotFound),
              "cannot resolve host 'no-such-host.invalid': Name or service not known");
    EXPECT_TRUE(log.contains("Domain resolution for 'no-such-host.invalid' failed"));
    // A failure is not cached for the hour: a later call asks again.
    log.clear();
    EXPECT_TRUE(r->resolve("no-such-host.invalid").undefined());
    EXPECT_TRUE(log.contains("Fail to getaddrinfo: "));
    IpAddress got;
    r->resolve("corvel-test.localhost", [&](IpAddress a) { got = a; });
    EXPECT_FALSE(got.undefined());
}

// A lookup that outlives its waiter: the waiter gives up at once, the thread
// finishes later and must touch nothing of the waiter's or the resolver's.
CORVEL_TEST_MT(Resolver, LateLookupResultIsDroppedSafely, 1) {
    NetVcpu vcpu;
    LogCapture log;
    {
        std::unique_ptr<Resolver> r(new_cached_resolver(kHour, 0));
        EXPECT_TRUE(r->resolve("corvel-late.localhost").undefined());
        EXPECT_EQ(errno, ETIMEDOUT) << "no answer in time may still come: not final";
    }
    // The resolver is gone; wait (bounded) for the thread's own verdict.
    for (uint64_t end = deadline_after(kWait);
         now_us() < end && !log.contains("resolve timeout");) {
        thread_usleep(deadline_after(1000));
    }
    EXPECT_TRUE(log.contains("resolve timeout"));
}
