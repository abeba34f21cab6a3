/*
 * Checks ObjectChannel as a multi-producer queue of heap IDataObject pointers across vCPUs.
 * Producers that outrun its ring wait until the consumer pops. Each producer's objects come out in
 * push order. pop waits for a push that comes late. clear disposes of whatever is left. The caller
 * owns every popped object.
 */
#include "connector/object_channel.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "runtime/thread/vcpu_fixture.h"

using corvel_test::spawn_on;

CORVEL_TEST_MT(ObjectChannel, ProducersOnOtherVcpusPastAFullRing, 3) {
    ObjectChannel channel;
    // More than the ring holds, so producers meet a full ring and wait.
    constexpr int kPerProducer = 20000;
    auto produce = [&](const char* name) {
        for (int i = 0; i < kPerProducer; ++i) {
            channel.push(new IDataObject(name, i, ""));
        }
    };
    auto p1 = [&] { produce("a"); };
    auto p2 = [&] { produce("b"); };
    corvel::thread* t1 = spawn_on(env.vcpu_at(1), &p1);
    corvel::thread* t2 = spawn_on(env.vcpu_at(2), &p2);
    std::map<std::string, int64_t> next = {{"a", 0}, {"b", 0}};
    for (int n = 0; n < 2 * kPerProducer; ++n) {
        std::unique_ptr<IDataObject> obj(channel.pop());
        ASSERT_NE(obj, nullptr);
        // size carries each producer's sequence number, so next[key] checks per-producer order
        // while the two streams interleave freely.
        ASSERT_EQ(obj->size, next[obj->key]++) << "each producer's objects arrive in order";
    }
    corvel::thread_join(t1);
    corvel::thread_join(t2);
    EXPECT_EQ(next["a"], kPerProducer);
    EXPECT_EQ(next["b"], kPerProducer);
    // After 40000 pops and both joins, nothing may remain in the channel.
    EXPECT_EQ(channel.try_pop(), nullptr);
}

CORVEL_TEST_MT(ObjectChannel, ConsumerWaitsForALateProducer, 2) {
    ObjectChannel channel;
    auto late = [&] {
        // The sleep makes pop start on an empty channel and wait.
        corvel::thread_sleep_for(20000);
        channel.push(new IDataObject("late", 1, ""));
    };
    corvel::thread* t = spawn_on(env.vcpu_at(1), &late);
    std::unique_ptr<IDataObject> obj(channel.pop());
    EXPECT_EQ(obj->key, "late");
    corvel::thread_join(t);
    channel.push(new IDataObject("left", 0, ""));
    // clear takes the unpopped object, so try_pop then finds nothing.
    channel.clear();
    EXPECT_EQ(channel.try_pop(), nullptr);
}
