// A file system any OS thread may call: each call runs on an executor's
// vCPU against the inner (runtime-only) file system, and the caller gets the
// result and errno back. Files opened through it forward the same way. Both
// are the plain forwarding bases with the executor call policy.
//
// Which file system to call: a host thread (any OS thread that is not a
// vCPU) calls the forwarding file system; code already running on a vCPU
// calls get_inner_fs() directly, since a forwarded call would hold its OS
// thread until the executor answers. Code that serves both (an iterator
// reading ahead on vCPUs and handing objects to the host) takes this one
// pointer and asks it for the inner one.
#pragma once

#include <utility>

#include "connector/fs/reset_handle.h"
#include "runtime/fs/forwardfs.h"
#include "runtime/thread/executor.h"

namespace FileSystem {

class IExecForwardFS;

// The call policy: runs the call on the file system's executor, asked for at
// every call so that a reset after fork redirects open files too, and waits
// for the result and errno.
struct OnExecutor {
    IExecForwardFS* fs = nullptr;

    template <class F>
    auto operator()(F&& f) const -> decltype(f());
};

class IExecForwardFS : public corvel::fs::ForwardFSBase<corvel::fs::IFileSystem, OnExecutor> {
public:
    using ForwardFSBase::ForwardFSBase;

    virtual corvel::fs::IFileSystem* get_inner_fs() = 0;
    virtual corvel::Executor* get_executor() = 0;
    // After fork, in the child: replaces the executor.
    virtual int reset() = 0;
};

template <class F>
auto OnExecutor::operator()(F&& f) const -> decltype(f()) {
    return fs->get_executor()->perform(std::forward<F>(f));
}

class IExecForwardFile : public corvel::fs::ForwardFileBase<corvel::fs::IFile, OnExecutor> {
public:
    using ForwardFileBase::ForwardFileBase;

    virtual corvel::fs::IFile* get_inner_file() = 0;
    virtual corvel::Executor* get_executor() = 0;
};

// Fields: the inner file (owned) and the file system it came from (the
// policy's pointer).
class ExecForwardFile : public IExecForwardFile {
public:
    ExecForwardFile(corvel::fs::IFile* file, IExecForwardFS* fs)
        : IExecForwardFile(file, OnExecutor{fs}) {}
    ~ExecForwardFile() override;

    corvel::fs::IFile* get_inner_file() override { return m_file; }
    corvel::Executor* get_executor() override { return m_call.fs->get_executor(); }
    corvel::fs::IFileSystem* filesystem() override { return m_call.fs; }
};

// Fields: the inner file system and the executor, both owned.
class ExecForwardFS : public IExecForwardFS, public vxs::ResetHandle {
public:
    ExecForwardFS(corvel::fs::IFileSystem* fs, corvel::Executor* executor)
        : IExecForwardFS(fs, OnExecutor{this}), m_executor(executor) {}

    ~ExecForwardFS() override;

    corvel::fs::IFileSystem* get_inner_fs() override { return m_fs; }
    corvel::Executor* get_executor() override { return m_executor; }

    int reset() override;

    // Files come back wrapped so that their calls forward too.
    corvel::fs::IFile* open(const char* path, int flags) override {
        return wrap(IExecForwardFS::open(path, flags));
    }
    corvel::fs::IFile* open(const char* path, int flags, mode_t mode) override {
        return wrap(IExecForwardFS::open(path, flags, mode));
    }
    corvel::fs::IFile* creat(const char* path, mode_t mode) override {
        return wrap(IExecForwardFS::creat(path, mode));
    }
    uintptr_t native_handle() override { return reinterpret_cast<uintptr_t>(this); }

private:
    corvel::fs::IFile* wrap(corvel::fs::IFile* file) {
        return file == nullptr ? nullptr : new ExecForwardFile(file, this);
    }

    corvel::Executor* m_executor;
};

// Takes ownership of both; registers itself for the after-fork reset.
// Null when either argument is null.
IExecForwardFS* new_exec_forward_fs(corvel::fs::IFileSystem* fs, corvel::Executor* executor);

}  // namespace FileSystem
