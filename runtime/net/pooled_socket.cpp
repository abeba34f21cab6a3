#include "runtime/net/pooled_socket.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <string>

#include "runtime/common/alog.h"
#include "runtime/net/utils.h"
#include "runtime/thread/clock.h"
#include "runtime/thread/event_engine.h"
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

uint64_t key_of(int fd, uint32_t gen) { return uint64_t(gen) << 32 | uint32_t(fd); }

}  // namespace

TCPSocketPool::TCPSocketPool(ISocketClient* client, uint64_t expiration_us, bool ownership)
    : ForwardSocketClient(client, ownership),
      m_expiration(expiration_us),
      m_random(static_cast<unsigned>(now_us())) {}

int TCPSocketPool::init() {
    // Close-on-exec: a child that execs must not keep the pool's instance.
    m_epfd = epoll_create1(EPOLL_CLOEXEC);
    if (m_epfd < 0) {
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
            delete n->stream;
            delete n;
        }
    }
    m_idle.clear();
    for (PooledTCPSocketStream* s : m_live) {
        s->m_pool = nullptr;  // it deletes its own connection and node later
    }
    if (m_epfd >= 0) {
        ::close(m_epfd);
    }
}

// The parent's connections must not carry a byte of the child's, nor lose
// one of the parent's: the idle ones are closed here without a goodbye (a
// TLS stream's close alert would land in the parent's session) and their
// records are let go; the ones in use never come back.
int TCPSocketPool::reset() {
    if (m_epfd >= 0) {
        ::close(m_epfd);  // the parent's instance: closing our copy leaves it alone
    }
    for (auto& kv : m_idle) {
        for (Node* n : kv.second) {
            ::close(n->fd);
        }
    }
    m_idle.clear();
    m_idle_count = 0;
    m_by_fd.clear();
    for (PooledTCPSocketStream* s : m_live) {
        s->m_node->watched = false;
        s->m_node->closed = true;
    }
    m_epfd = epoll_create1(EPOLL_CLOEXEC);
    if (m_epfd < 0) {
        LOG_ERROR("failed to create the pool's event engine ", ERRNO());
        return -1;
    }
    return 0;
}

ISocketStream* TCPSocketPool::connect(const char*, size_t) {
    LOG_ERRNO_RETURN(ENOSYS, nullptr, "Socket pool supports TCP-like socket only");
}

ISocketStream* TCPSocketPool::connect(const EndPoint& remote, const EndPoint* local) {
    Node* node = nullptr;
    for (auto it = m_idle.find(remote); it != m_idle.end(); it = m_idle.find(remote)) {
        Node* n = it->second.front();
        unlink(n);
        // The collector may not have run since the close arrived: ask the
        // kernel once more. Unasked-for data makes the connection unusable too.
        if (n->closed || readable_now(n->fd)) {
            discard(n);  // may yield: look the list up again
            continue;
        }
        node = n;
        break;
    }
    if (node == nullptr) {
        const EndPoint* bind_to = local;
        if (local == nullptr && !m_source_ips.empty()) {
            bind_to = &m_source_ips[m_random() % m_source_ips.size()];
        }
        ISocketStream* stream = m_underlay->connect(remote, bind_to);
        if (stream == nullptr) {
            return nullptr;
        }
        node = new Node{remote, stream, fd_of(stream), ++m_gen, false, false, false, 0, {}};
    }
    auto* p = new PooledTCPSocketStream(this, node);
    m_live.insert(p);
    return p;
}

void TCPSocketPool::unlink(Node* n) {
    if (!n->idle) {
        return;
    }
    auto it = m_idle.find(n->ep);
    it->second.erase(n->pos);
    if (it->second.empty()) {
        m_idle.erase(it);
    }
    --m_idle_count;
    n->idle = false;
}

void TCPSocketPool::unwatch(Node* n) {
    if (!n->watched) {
        return;
    }
    // Explicitly: a forked child holding the socket keeps a registration
    // alive past our close.
    struct epoll_event ev {};
    epoll_ctl(m_epfd, EPOLL_CTL_DEL, n->fd, &ev);
    m_by_fd[n->fd] = nullptr;
    n->watched = false;
}

void TCPSocketPool::discard(Node* n) {
    unlink(n);
    unwatch(n);
    delete n->stream;
    delete n;
}

void TCPSocketPool::put_back(Node* n) {
    int saved = errno;
    // Without a descriptor nobody can tell whether the peer is still there.
    if (n->closed || n->fd < 0 || readable_now(n->fd)) {
        discard(n);
        errno = saved;
        return;
    }
    if (!n->watched) {
        // Once per connection: it stays registered while in use. Only the
        // peer's close is watched, so the answers it carries wake nobody.
        struct epoll_event ev {};
        ev.events = EPOLLRDHUP;
        ev.data.u64 = key_of(n->fd, n->gen);
        if (epoll_ctl(m_epfd, EPOLL_CTL_ADD, n->fd, &ev) < 0) {
            LOG_WARN("failed to watch a pooled connection ", VALUE(n->fd), ERRNO());
            discard(n);  // not watched: not kept either
            errno = saved;
            return;
        }
        if (m_by_fd.size() <= size_t(n->fd)) {
            m_by_fd.resize(n->fd + 1);
        }
        m_by_fd[n->fd] = n;
        n->watched = true;
    }
    uint64_t now = now_us();
    n->expire = m_expiration > kNoDeadline - now ? kNoDeadline : now + m_expiration;
    auto& list = m_idle[n->ep];
    n->pos = list.insert(list.end(), n);
    n->idle = true;
    ++m_idle_count;
    errno = saved;
}

void* TCPSocketPool::collector_entry(void* arg) {
    static_cast<TCPSocketPool*>(arg)->collect();
    return nullptr;
}

void TCPSocketPool::collect() {
    struct epoll_event events[16];
    while (!m_stopping) {
        int n = epoll_wait(m_epfd, events, 16, 0);
        if (n == 0 || (n < 0 && errno == EINTR)) {
            // Sleeps in the vCPU's engine until a watched connection closes.
            MasterEventEngine* master = get_master_engine();
            if (master->wait_for_fd(m_epfd, INTEREST_READ, kNoDeadline) < 0 &&
                thread_errno() != EINTR && thread_errno() != ECANCELED) {
                LOG_WARN("pool collector: failed to wait for events ", ERRNO());
                thread_usleep(deadline_after(1000));
            }
            continue;
        }
        if (n < 0) {
            LOG_WARN("pool collector: failed to collect events ", ERRNO());
            thread_usleep(deadline_after(1000));
            continue;
        }
        // Unlink all before deleting any: deleting a TLS stream sends its
        // close alert and may yield to a connect() that looks at the lists.
        Node* doomed[16];
        int count = 0;
        for (int i = 0; i < n; ++i) {
            uint64_t key = events[i].data.u64;
            int fd = int(uint32_t(key));
            Node* node = size_t(fd) < m_by_fd.size() ? m_by_fd[fd] : nullptr;
            if (node == nullptr || node->gen != uint32_t(key >> 32)) {
                continue;  // an earlier connection on this descriptor
            }
            node->closed = true;  // one in use is dropped when it comes back
            unwatch(node);
            if (node->idle) {
                unlink(node);
                doomed[count++] = node;
            }
        }
        for (int i = 0; i < count; ++i) {
            delete doomed[i]->stream;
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
    for (Node* n : doomed) {
        unlink(n);
        unwatch(n);
    }
    for (Node* n : doomed) {  // may yield: the lists are consistent
        delete n->stream;
        delete n;
    }
    return next;
}

PooledTCPSocketStream::~PooledTCPSocketStream() {
    int saved = errno;
    if (m_pool == nullptr) {
        delete m_underlay;
        delete m_node;
    } else {
        m_pool->forget(this);
        if (m_drop) {
            m_pool->discard(m_node);
        } else {
            m_pool->put_back(m_node);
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
