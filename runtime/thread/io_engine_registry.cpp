// The table behind register_io_engine: one slot per flag bit, guarded by a
// mutex whose constructor is constexpr, so registrars in other translation
// units may run before this one's dynamic initialisation.
#include "runtime/thread/io_engine_registry.h"

#include <errno.h>

#include <mutex>

#include "runtime/common/alog.h"

namespace corvel {

namespace {

constexpr int kSlots = 64;

struct Slot {
    int (*init)(const CorvelOptions& options);
    void (*fini)();
};

std::mutex s_lock;
Slot s_slots[kSlots];

int slot_of(uint64_t flag) {
    if (flag == 0 || (flag & (flag - 1)) != 0) {
        return -1;
    }
    return __builtin_ctzll(flag);
}

}  // namespace

int register_io_engine(const IoEngineHooks& hooks) {
    int slot = slot_of(hooks.flag);
    if (slot < 0 || hooks.init == nullptr || hooks.fini == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, -1, "invalid I/O engine hooks ", VALUE(hooks.flag));
    }
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_slots[slot].init != nullptr) {
        LOG_ERRNO_RETURN(EEXIST, -1, "I/O engine registered twice ", VALUE(hooks.flag));
    }
    s_slots[slot] = Slot{hooks.init, hooks.fini};
    return 0;
}

bool find_io_engine(uint64_t flag, IoEngineHooks* hooks) {
    int slot = slot_of(flag);
    if (slot < 0) {
        return false;
    }
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_slots[slot].init == nullptr) {
        return false;
    }
    hooks->flag = flag;
    hooks->init = s_slots[slot].init;
    hooks->fini = s_slots[slot].fini;
    return true;
}

}  // namespace corvel
