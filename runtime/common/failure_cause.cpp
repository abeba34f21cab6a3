// One cause per errno value, process-wide: the last one noted wins, which is
// the one a person most likely meets next.
#include "runtime/common/failure_cause.h"

#include <pthread.h>

#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace corvel {
namespace {

// Never destroyed: threads may note causes until the process ends.
struct Causes {
    std::mutex lock;
    std::map<int, std::string> by_errno;
};

Causes& causes() {
    static Causes* c = [] {
        auto* made = new Causes();
        // A fork while another thread held the lock leaves it held in the
        // child, where that thread does not exist.
        pthread_atfork(nullptr, nullptr, [] { new (&causes().lock) std::mutex(); });
        return made;
    }();
    return *c;
}

}  // namespace

void note_failure_cause(int err, std::string text) {
    Causes& c = causes();
    std::lock_guard<std::mutex> guard(c.lock);
    c.by_errno[err] = std::move(text);
}

std::string failure_cause(int err) {
    Causes& c = causes();
    std::lock_guard<std::mutex> guard(c.lock);
    auto it = c.by_errno.find(err);
    return it == c.by_errno.end() ? std::string() : it->second;
}

}  // namespace corvel
