#include "runtime/net/pooled_socket.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/common/alog.h"
#include "runtime/net/utils.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/epoll.h"
#include "runtime/thread/thread.h"
#include "runtime/thread/timer.h"

namespace corvel {
namespace net {

namespace {

// The peer closed the connection or sent something nobody asked for.
bool readable_now(int fd) {
    struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    return r != 0;  // an error is no better than readiness
}

int fd_of(ISocketStream* s) {
    uintptr_t h = s->underlay_handle();
    int fd = static_cast<int>(h);
    return fd < 0 ? -1 : fd;
}

}  // namespace

TCPSocketPool::TCPSocketPool(ISocketClient* client, uint64_t expiration_us, bool ownership)
    : ForwardSocketClient(client, ownership),
      m_expiration(expiration_us),
      m_random(static_cast<unsigned>(now_us())) {}

int TCPSocketPool::init() {
    m_engine = new_cascading_epoll_engine();
    if (m_engine == nullptr) {
        LOG_ERROR("failed to create the pool's event engine ", ERRNO());
        return -1;
    }
    m_timer = new Timer(m_expiration, &TCPSocketPool::timer_entry, this, true, 64 * 1024);
    m_collector = thread_create(&TCPSocketPool::collector_entry, this);
    if (m_collector == nullptr) {
        LOG_ERROR("failed to start the pool's collector ", ERRNO());
        return -1;
    }
    thread_enable_join(m_collector);
    const char* env_src_ips = getenv("HTTP_SOURCE_IP");
    LOG_INFO("HTTP_SOURCE_IP ", VALUE(env_src_ips != nullptr ? env_src_ips : ""));
    if (env_src_ips != nullptr) {
        std::string all(env_src_ips);
        size_t start = 0;
        while (start <= all.size()) {
            size_t comma = all.find(',', start);
            if (comma == std::string::npos) {
                comma = all.size();
            }
            if (comma > start) {
                std::string piece = all.substr(start, comma - start);
                IpAddress a = IpAddress::parse(piece.c_str());
                if (a.undefined()) {
                    LOG_WARN("ignoring invalid source address in HTTP_SOURCE_IP: ", piece);
                } else {
                    m_source_ips.emplace_back(a, 0);
                }
            }
            start = comma + 1;
        }
    }
    size_t total_ips = m_source_ips.size();
    LOG_INFO("source addresses parsed ", VALUE(total_ips));
    return 0;
}

TCPSocketPool::~TCPSocketPool() {
    delete m_timer;  // cancels and joins: no callback runs after this
    if (m_collector != nullptr) {
        m_stopping = true;
        thread_interrupt(m_collector, EINTR);
        thread_join(m_collector);
    }
    for (auto& kv : m_idle) {
        for (Node* n : kv.second) {
            if (n->fd >= 0) {
                m_engine->rm_interest({n->fd, INTEREST_READ, n});
            }
            delete n->stream;
            delete n;
        }
    }
    m_idle.clear();
    for (PooledTCPSocketStream* s : m_live) {
        s->m_pool = nullptr;  // it deletes its own connection later
    }
    delete m_engine;
}

ISocketStream* TCPSocketPool::connect(const char*, size_t) {
    LOG_ERRNO_RETURN(ENOSYS, nullptr, "Socket pool supports TCP-like socket only");
}

ISocketStream* TCPSocketPool::connect(const EndPoint& remote, const EndPoint* local) {
    ISocketStream* stream = nullptr;
    for (;;) {
        auto it = m_idle.find(remote);
        if (it == m_idle.end()) {
            break;
        }
        Node* n = it->second.front();
        unlink(n);
        ISocketStream* s = n->stream;
        bool dead = n->fd >= 0 && readable_now(n->fd);
        delete n;
        if (dead) {
            delete s;
            continue;
        }
        stream = s;
        break;
    }
    if (stream == nullptr) {
        const EndPoint* bind_to = local;
        if (local == nullptr && !m_source_ips.empty()) {
            bind_to = &m_source_ips[m_random() % m_source_ips.size()];
        }
        stream = m_underlay->connect(remote, bind_to);
        if (stream == nullptr) {
            return nullptr;
        }
    }
    auto* p = new PooledTCPSocketStream(stream, this, remote);
    m_live.insert(p);
    return p;
}

void TCPSocketPool::unlink(Node* n) {
    auto it = m_idle.find(n->ep);
    it->second.erase(n->pos);
    if (it->second.empty()) {
        m_idle.erase(it);
    }
    --m_idle_count;
    if (n->fd >= 0) {
        m_engine->rm_interest({n->fd, INTEREST_READ, n});
    }
}

void TCPSocketPool::drop_node(Node* n) {
    unlink(n);
    delete n->stream;
    delete n;
}

void TCPSocketPool::put_back(const EndPoint& ep, ISocketStream* stream) {
    int saved = errno;
    int fd = fd_of(stream);
    // Without a descriptor nobody can tell whether the peer is still there.
    if (fd < 0 || readable_now(fd)) {
        delete stream;
        errno = saved;
        return;
    }
    uint64_t now = now_us();
    uint64_t expire = m_expiration > kNoDeadline - now ? kNoDeadline : now + m_expiration;
    auto* n = new Node{ep, stream, fd, expire, {}};
    auto& list = m_idle[ep];
    n->pos = list.insert(list.end(), n);
    ++m_idle_count;
    if (m_engine->add_interest({fd, INTEREST_READ, n}) < 0) {
        n->fd = -1;  // not watched: not kept either
        drop_node(n);
    }
    errno = saved;
}

void* TCPSocketPool::collector_entry(void* arg) {
    static_cast<TCPSocketPool*>(arg)->collect();
    return nullptr;
}

void TCPSocketPool::collect() {
    void* ready[16];
    while (!m_stopping) {
        ssize_t n = m_engine->collect_events(ready, 16, kNoDeadline);
        if (m_stopping) {
            break;
        }
        if (n < 0) {
            if (errno != EINTR) {
                LOG_WARN("pool collector: failed to collect events ", ERRNO());
                thread_usleep(deadline_after(1000));
            }
            continue;
        }
        // Unlink all before deleting any: deleting a TLS stream sends its
        // close alert and may yield to a connect() that looks at the lists.
        ISocketStream* doomed[16];
        for (ssize_t i = 0; i < n; ++i) {
            auto* node = static_cast<Node*>(ready[i]);
            unlink(node);
            doomed[i] = node->stream;
            delete node;
        }
        for (ssize_t i = 0; i < n; ++i) {
            delete doomed[i];
        }
    }
}

uint64_t TCPSocketPool::timer_entry(void* arg) {
    return static_cast<TCPSocketPool*>(arg)->expire();
}

uint64_t TCPSocketPool::expire() {
    uint64_t now = now_us();
    uint64_t next = m_expiration;
    std::vector<Node*> doomed;
    for (auto& kv : m_idle) {
        for (Node* n : kv.second) {
            if (n->expire <= now) {
                doomed.push_back(n);
            } else if (n->expire - now < next) {
                next = n->expire - now;
            }
        }
    }
    std::vector<ISocketStream*> streams;
    for (Node* n : doomed) {
        unlink(n);
        streams.push_back(n->stream);
        delete n;
    }
    for (ISocketStream* st : streams) {  // may yield: the lists are consistent
        delete st;
    }
    return next;
}

PooledTCPSocketStream::~PooledTCPSocketStream() {
    int saved = errno;
    if (m_pool == nullptr) {
        delete m_underlay;
    } else {
        m_pool->forget(this);
        if (m_drop) {
            delete m_underlay;
        } else {
            m_pool->put_back(m_ep, m_underlay);
        }
    }
    errno = saved;
}

int PooledTCPSocketStream::close() {
    m_drop = true;
    return m_underlay->close();
}
int PooledTCPSocketStream::shutdown() {
    m_drop = true;
    return m_underlay->shutdown();
}
ssize_t PooledTCPSocketStream::read(void* buf, size_t count) {
    return count == 0 ? 0 : after_read(m_underlay->read(buf, count));
}
ssize_t PooledTCPSocketStream::readv(const struct iovec* iov, int iovcnt) {
    return iovcnt == 0 ? 0 : after_read(m_underlay->readv(iov, iovcnt));
}
ssize_t PooledTCPSocketStream::readv_mutable(struct iovec* iov, int iovcnt) {
    return iovcnt == 0 ? 0 : after_read(m_underlay->readv_mutable(iov, iovcnt));
}
ssize_t PooledTCPSocketStream::recv(void* buf, size_t count, int flags) {
    return count == 0 ? 0 : after_read(m_underlay->recv(buf, count, flags));
}
ssize_t PooledTCPSocketStream::recv(const struct iovec* iov, int iovcnt, int flags) {
    return iovcnt == 0 ? 0 : after_read(m_underlay->recv(iov, iovcnt, flags));
}
ssize_t PooledTCPSocketStream::write(const void* buf, size_t count) {
    return after_write(m_underlay->write(buf, count));
}
ssize_t PooledTCPSocketStream::writev(const struct iovec* iov, int iovcnt) {
    return after_write(m_underlay->writev(iov, iovcnt));
}
ssize_t PooledTCPSocketStream::writev_mutable(struct iovec* iov, int iovcnt) {
    return after_write(m_underlay->writev_mutable(iov, iovcnt));
}
ssize_t PooledTCPSocketStream::send(const void* buf, size_t count, int flags) {
    return after_write(m_underlay->send(buf, count, flags));
}
ssize_t PooledTCPSocketStream::send(const struct iovec* iov, int iovcnt, int flags) {
    return after_write(m_underlay->send(iov, iovcnt, flags));
}
ssize_t PooledTCPSocketStream::sendfile(int in_fd, off_t offset, size_t count) {
    return after_write(m_underlay->sendfile(in_fd, offset, count));
}

TCPSocketPool* new_pooled_client(ISocketClient* client, uint64_t expiration_us,
                                 bool client_ownership) {
    if (client == nullptr) {
        LOG_ERRNO_RETURN(EINVAL, nullptr, "invalid parameters, ", VALUE(client));
    }
    auto* pool = new TCPSocketPool(client, expiration_us, client_ownership);
    if (pool->init() < 0) {
        int err = errno;
        delete pool;
        errno = err;
        return nullptr;
    }
    return pool;
}

}  // namespace net
}  // namespace corvel
