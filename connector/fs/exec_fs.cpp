// Lifecycle of the executor-forwarding file system: destruction on the
// executor, the after-fork reset, the factory.
#include "connector/fs/exec_fs.h"

#include <errno.h>

#include "runtime/common/alog.h"
#include "runtime/thread/executor.h"

namespace FileSystem {

using corvel::fs::IFile;
using corvel::fs::IFileSystem;

ExecForwardFS::~ExecForwardFS() {
    LOG_INFO("destruct ExecForwardFS");
    m_executor->perform([&] { delete m_fs; });
    delete m_executor;
}

int ExecForwardFS::reset() {
    LOG_INFO("reset ExecForwardFS");
    // The old executor's thread does not exist in the child: leave it.
    corvel::CorvelOptions options;
    options.aio_queue_depth = 32;
    options.pooled_stacks = 0;
    options.no_thread_reuse = 1;
    corvel::Executor* executor = corvel::new_executor(corvel::EVENT_ENGINE_EPOLL, 0, options);
    if (executor == nullptr) {
        LOG_ERROR("failed to create executor after fork ", ERRNO());
        return -1;
    }
    m_executor = executor;
    return 0;
}

ExecForwardFile::~ExecForwardFile() {
    LOG_DEBUG("~ExecForwardFile");
    m_call([&] { delete m_file; });
}

IExecForwardFS* new_exec_forward_fs(corvel::fs::IFileSystem* fs, corvel::Executor* executor) {
    if (fs == nullptr || executor == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "ExecForwardFS needs a file system and an executor");
    }
    return new ExecForwardFS(fs, executor);
}

}  // namespace FileSystem
