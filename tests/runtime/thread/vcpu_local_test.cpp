#include "runtime/thread/vcpu_local.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

class Local : public corvel::VCPULocal {
public:
    Local(std::vector<std::string>* ended, std::string name)
        : m_ended(ended), m_name(std::move(name)) {}
    void on_vcpu_end() override { m_ended->push_back(m_name); }

private:
    std::vector<std::string>* m_ended;
    std::string m_name;
};

}  // namespace

// Each OS thread sees only its own objects, in registration order, and a
// destroyed object is no longer told.
TEST(VCPULocal, EndReachesTheLiveObjectsOfThisOsThread) {
    std::vector<std::string> ended, other_ended;
    Local a(&ended, "a");
    { Local gone(&ended, "gone"); }
    Local b(&ended, "b");
    std::thread([&] {
        Local c(&other_ended, "c");
        corvel::vcpu_local_end_all();
    }).join();
    EXPECT_EQ(other_ended, std::vector<std::string>{"c"});
    corvel::vcpu_local_end_all();
    EXPECT_EQ(ended, (std::vector<std::string>{"a", "b"}));
}
