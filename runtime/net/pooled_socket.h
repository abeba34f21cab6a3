// A socket client that keeps idle connections per remote endpoint and hands
// them out again once it has checked that the peer has not closed them.
// Each connection is registered once with the pool's own epoll instance, for
// the peer's close only, and stays registered while it moves between idle
// and in use: borrowing and returning cost one zero-timeout poll each and no
// epoll_ctl.
#pragma once

#include <stdint.h>

#include <list>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/net/base_socket.h"
#include "runtime/thread/reset_handle.h"

namespace corvel {
class Timer;
struct thread;

namespace net {

class PooledTCPSocketStream;

// Belongs to one vCPU: create, use and delete it there.
class TCPSocketPool : public ForwardSocketClient, public ResetHandle {
public:
    // `expiration_us`: how long a connection may stay idle (all ones: no
    // limit). New connections bind to the addresses in "HTTP_SOURCE_IP"
    // (comma-separated) unless the caller gives a local address.
    TCPSocketPool(ISocketClient* client, uint64_t expiration_us, bool ownership);
    ~TCPSocketPool() override;
    int init();

    // An idle connection to `remote` when a live one is kept, else a new one.
    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override;
    ISocketStream* connect(const char* path, size_t length = 0) override;

    size_t idle_count() const { return m_idle_count; }
    const std::vector<EndPoint>& source_ips() const { return m_source_ips; }

    // In a forked child: a fresh epoll instance; the idle connections are the
    // parent's and are forgotten without a byte sent on them.
    int reset() override;

private:
    friend class PooledTCPSocketStream;
    // One per connection the pool manages, from its connect to its close.
    struct Node {
        EndPoint ep;
        ISocketStream* stream;
        int fd;        // -1: no descriptor, never kept
        uint32_t gen;  // tells this connection from an earlier one on its fd
        bool watched;  // registered with m_epfd
        bool idle;     // in m_idle (else handed out)
        bool closed;   // the peer's close or an error arrived
        uint64_t expire;
        std::list<Node*>::iterator pos;
    };

    Node* new_node(const EndPoint& ep, ISocketStream* stream);
    void put_back(Node* node);
    void forget(PooledTCPSocketStream* s) { m_live.erase(s); }
    // Stops watching `node`, deletes its stream and frees it.
    void discard(Node* node);
    void unwatch(Node* node);
    void unlink(Node* node);
    void on_event(uint64_t key);
    void collect();
    uint64_t expire();
    static void* collector_entry(void* arg);
    static uint64_t timer_entry(void* arg);

    int m_epfd = -1;
    thread* m_collector = nullptr;
    bool m_stopping = false;
    uint64_t m_expiration;
    std::unordered_map<EndPoint, std::list<Node*>, EndPointHash> m_idle;
    size_t m_idle_count = 0;
    // Watched nodes by descriptor, to check an event's generation.
    std::vector<Node*> m_by_fd;
    uint32_t m_gen = 0;
    Timer* m_timer = nullptr;
    std::vector<EndPoint> m_source_ips;
    std::minstd_rand m_random;
    // Streams handed out and not yet returned: told when the pool goes first.
    std::unordered_set<PooledTCPSocketStream*> m_live;
};

class PooledTCPSocketStream : public ForwardSocketStream {
public:
    PooledTCPSocketStream(TCPSocketPool* pool, TCPSocketPool::Node* node)
        : ForwardSocketStream(node->stream, false), m_pool(pool), m_node(node) {}
    // Returns the connection to the pool unless it failed or was closed.
    ~PooledTCPSocketStream() override;

    int close() override;
    int shutdown() override;
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t readv_mutable(struct iovec* iov, int iovcnt) override;
    ssize_t recv(void* buf, size_t count, int flags = 0) override;
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;
    ssize_t writev_mutable(struct iovec* iov, int iovcnt) override;
    ssize_t send(const void* buf, size_t count, int flags = 0) override;
    ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;

    // Keeps the connection out of the pool when this stream is deleted.
    void set_drop() { m_drop = true; }

private:
    friend class TCPSocketPool;
    ssize_t after_read(ssize_t r) {
        m_drop = m_drop || r <= 0;
        return r;
    }
    ssize_t after_write(ssize_t r) {
        m_drop = m_drop || r < 0;
        return r;
    }

    TCPSocketPool* m_pool;
    TCPSocketPool::Node* m_node;  // the pool's record of this connection
    bool m_drop = false;
};

// A pool over `client`; null on failure.
TCPSocketPool* new_pooled_client(ISocketClient* client, uint64_t expiration_us = ~0ULL,
                                 bool client_ownership = false);

}  // namespace net
}  // namespace corvel
