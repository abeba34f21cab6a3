// A socket client that keeps idle connections per remote endpoint and hands
// them out again once it has checked that the peer has not closed them.
#pragma once

#include <stdint.h>

#include <list>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/net/base_socket.h"

namespace corvel {
class CascadingEventEngine;
class Timer;
struct thread;

namespace net {

class PooledTCPSocketStream;

// Belongs to one vCPU: create, use and delete it there.
class TCPSocketPool : public ForwardSocketClient {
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

private:
    friend class PooledTCPSocketStream;
    struct Node {
        EndPoint ep;
        ISocketStream* stream;
        int fd;
        uint64_t expire;
        std::list<Node*>::iterator pos;
    };

    void put_back(const EndPoint& ep, ISocketStream* stream);
    void forget(PooledTCPSocketStream* s) { m_live.erase(s); }
    // Takes `node` out of its list and the engine, deletes its stream.
    void drop_node(Node* node);
    void unlink(Node* node);
    void collect();
    uint64_t expire();
    static void* collector_entry(void* arg);
    static uint64_t timer_entry(void* arg);

    CascadingEventEngine* m_engine = nullptr;
    thread* m_collector = nullptr;
    bool m_stopping = false;
    uint64_t m_expiration;
    std::unordered_map<EndPoint, std::list<Node*>, EndPointHash> m_idle;
    size_t m_idle_count = 0;
    Timer* m_timer = nullptr;
    std::vector<EndPoint> m_source_ips;
    std::minstd_rand m_random;
    // Streams handed out and not yet returned: told when the pool goes first.
    std::unordered_set<PooledTCPSocketStream*> m_live;
};

class PooledTCPSocketStream : public ForwardSocketStream {
public:
    PooledTCPSocketStream(ISocketStream* stream, TCPSocketPool* pool, const EndPoint& ep)
        : ForwardSocketStream(stream, false), m_pool(pool), m_ep(ep) {}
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
    EndPoint m_ep;
    bool m_drop = false;
};

// A pool over `client`; null on failure.
TCPSocketPool* new_pooled_client(ISocketClient* client, uint64_t expiration_us = ~0ULL,
                                 bool client_ownership = false);

}  // namespace net
}  // namespace corvel
