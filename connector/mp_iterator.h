// The multi-process iterator: the processes of one training job on one
// machine (same uuid, ranks 0..total-1) share one listing. Rank 0 owns the
// listing and serves it over a Unix-domain socket in batches; every rank,
// rank 0 included, asks for batches and reads the objects ahead into its own
// channel. Each listed object reaches exactly one process.
//
// The socket lives in the run directory, which must be a real directory of
// this user closed to others; the socket is 0600 and a peer of another user
// is refused. A failure of the feed (server gone, garbled data) surfaces as
// an error object once the reads in flight are delivered, never as a quiet
// end of data.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "connector/channel_iterator.h"
#include "connector/py_list_iterator.h"
#include "runtime/thread/thread_sync.h"

namespace FileSystem {
class IExecForwardFS;
}
namespace corvel {
namespace rpc {
class StubPool;
}
}  // namespace corvel

class MPIteratorServer;

// Whether `uuid` may name a socket: 1-64 letters, digits, '-' or '_'.
bool valid_mp_uuid(const std::string& uuid);
// "<run dir>/<uuid>.sock" after checking the run directory (a directory,
// not a symlink, owned by this user, writable by nobody else); empty with
// errno (EINVAL for a bad uuid, EACCES for an unsafe directory).
std::string mp_socket_path(const std::string& run_dir, const std::string& uuid);

class MPIterator : public ChannelIterator {
public:
    struct Params {
        std::string socket_path;
        int id = 0;
        int total = 1;
        // Microseconds a call to rank 0 may take, and how long a rank waits
        // for rank 0's socket to appear.
        uint64_t timeout_us = 30000000;
    };

    // `source` (rank 0 only, not started) is the listing to share; `res` are
    // the prefetch resources (executor, buffers, workers) of the dataset.
    MPIterator(FileSystem::IExecForwardFS* fs, const PyListIterator::Prefetch& res,
               const Params& params, IDataObjectIterator* source);
    // Stops fetching, waits for the reads in flight; on rank 0 waits (bounded)
    // for the other ranks to get their end before closing the server.
    ~MPIterator() override;

    // Rank 0 starts the server and its source, then every rank starts
    // fetching: 0, or -1 with errno (nothing started).
    int init() override;
    // Objects go only through the shared listing.
    void push(IDataObject* obj) override;

    uint64_t rpc_count() const { return m_rpc_count; }

protected:
    bool skip_error(const IDataObject& obj) override;

private:
    struct Task;
    static void loop_entry(void* self);
    static void task_entry(void* arg);
    void fetch_loop();
    int fetch_batch(std::vector<struct MPEntry>* out);
    void run_task(Task* task);
    void deliver_error(int err, const std::string& msg, const std::string& key = std::string());

    FileSystem::IExecForwardFS* m_fs;
    PyListIterator::Prefetch m_res;
    Params m_params;
    std::unique_ptr<MPIteratorServer> m_server;
    IDataObjectIterator* m_source;  // until the server owns it
    corvel::rpc::StubPool* m_stub_pool = nullptr;
    bool m_connected = false;
    bool m_loop_started = false;
    std::atomic<uint64_t> m_rpc_count{0};
    corvel::semaphore m_slots;  // reads in flight, at most the concurrency
    corvel::semaphore m_loop_done;
};
