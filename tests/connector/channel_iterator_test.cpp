// The channel iterators' one end-of-stream rule: only an object with an
// empty key and size 0 ends the stream; error objects, with a key or
// without, are delivered (or dropped where the iterator skips them without
// include_errors) and the objects after them still come. Also: a producer
// waiting on a full channel is freed by the stop, and a consumer on a plain
// OS thread waits for a producer on another.
#include "connector/channel_iterator.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exposes the producer side; skips errors with EAGAIN when asked to.
class TestIterator : public ChannelIterator {
public:
    explicit TestIterator(uint64_t capacity = ObjectChannel::kCapacity)
        : ChannelIterator(capacity) {}
    ~TestIterator() override { stop(); }
    int init() override { return 0; }
    using ChannelIterator::push_end;
    using ChannelIterator::push_error;
    using ChannelIterator::stop;
    using ChannelIterator::stopping;

protected:
    bool skip_error(const IDataObject& obj) override { return obj.err() == EAGAIN; }
};

// What next() returned, one word each: the key, or "!" + errno for errors.
std::vector<std::string> drain(TestIterator* it) {
    std::vector<std::string> out;
    while (std::unique_ptr<IDataObject> obj{it->next()}) {
        out.push_back(obj->size < 0 ? "!" + std::to_string(obj->err()) + obj->key : obj->key);
    }
    return out;
}

TEST(ChannelIterator, OnlyAnEmptyKeyWithSizeZeroEndsTheStream) {
    struct Case {
        const char* m_name;
        bool m_include_errors;
        std::vector<std::string> m_expected;
    };
    const Case cases[] = {
        {"errors delivered", true, {"a", "!5", "!11", "!5/k", "b", "!2"}},
        {"skipped ones dropped", false, {"a", "!5", "!5/k", "b", "!2"}},
    };
    for (const Case& c : cases) {
        TestIterator it;
        it.include_errors = c.m_include_errors;
        it.push(new IDataObject("a", 1, ""));
        it.push_error(EIO, "keyless failure");       // the fault: this used to end the stream
        it.push_error(EAGAIN, "skippable failure");  // dropped without include_errors
        it.push_error(EIO, "failure with a key", "/k");
        it.push(new IDataObject("b", 0, ""));  // an empty object with a key is an object
        it.push_error(ENOENT, "last failure");
        it.push_end();
        it.push(new IDataObject("after the end", 1, ""));
        EXPECT_EQ(drain(&it), c.m_expected) << c.m_name;
        EXPECT_EQ(it.next(), nullptr) << c.m_name << ": the end stays the end";
        EXPECT_EQ(it.list_count(), c.m_expected.size()) << c.m_name;
    }
}

TEST(ChannelIterator, ErrorCodesThatAreNotPositiveBecomeEio) {
    TestIterator it;
    it.push_error(0, "no errno");
    it.push_end();
    std::unique_ptr<IDataObject> obj(it.next());
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->err(), EIO);
    EXPECT_EQ(obj->label, "no errno");
    EXPECT_EQ(it.next(), nullptr);
}

// A producer on its own OS thread pushes more than the channel holds while
// the consumer (a plain OS thread too) takes its time: everything arrives in
// order. Then a producer blocked on a full channel is freed by stop().
TEST(ChannelIterator, FullChannelWaitsAndStopFreesTheProducer) {
    {
        TestIterator it(4);
        std::thread producer([&] {
            for (int i = 0; i < 1000; ++i) {
                it.push(new IDataObject(std::to_string(i), 1, ""));
            }
            it.push_end();
        });
        std::vector<std::string> got = drain(&it);
        producer.join();
        ASSERT_EQ(got.size(), 1000u);
        for (int i = 0; i < 1000; ++i) {
            ASSERT_EQ(got[i], std::to_string(i));
        }
    }
    TestIterator it(2);
    it.push(new IDataObject("x", 1, ""));
    it.push(new IDataObject("y", 1, ""));
    bool saw_stop = false;
    std::thread producer([&] {
        it.push(new IDataObject("z", 1, ""));  // waits: the channel is full
        saw_stop = it.stopping();
    });
    it.stop();
    producer.join();
    EXPECT_TRUE(saw_stop);
    // What was queued before the stop is still there; then the stream ends.
    EXPECT_EQ(drain(&it), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
