// The I/O engines of the layers above this one (asynchronous file I/O in
// runtime/fs, the edge-triggered socket poller in runtime/net, the exported
// file system) start and stop with the vCPU in corvel::init and fini. The
// composition root must not include those layers, so each engine registers
// its hooks here under its IO_ENGINE_* flag and init looks them up.
//
// Registrars run during static initialisation, which works only if their
// object file is linked: the build links the runtime library whole
// (see CMakeLists.txt), and init fails with ENOSYS when a flag it knows has
// no hooks, so a dropped registrar cannot go unnoticed.
#pragma once

#include <stdint.h>

#include "runtime/thread/corvel.h"

namespace corvel {

struct IoEngineHooks {
    uint64_t flag = 0;  // exactly one bit
    // Starts the engine on the calling vCPU: 0, or -1 with errno.
    int (*init)(const CorvelOptions& options) = nullptr;
    // Stops it on the same vCPU.
    void (*fini)() = nullptr;
};

// 0, or -1 with EINVAL (not one bit, or a hook missing) or EEXIST (the flag
// has hooks already). Safe before main: the table is constant-initialised.
int register_io_engine(const IoEngineHooks& hooks);

// The hooks registered for `flag`; false when there are none.
bool find_io_engine(uint64_t flag, IoEngineHooks* hooks);

// Registers at static initialisation: one namespace-scope object in the
// engine's own source file.
struct IoEngineRegistrar {
    explicit IoEngineRegistrar(const IoEngineHooks& hooks) { register_io_engine(hooks); }
};

}  // namespace corvel
