// Streams, clients and servers that wrap another one and forward to it; the
// TLS and pooled layers override what they change.
#pragma once

#include "runtime/net/socket.h"

namespace corvel {
namespace net {

// Forwards every stream call unchanged to m_underlay and adds no state of its own. A subclass
// overrides only the calls it alters.
class ForwardSocketStream : public ISocketStream {
public:
    // With ownership true, the underlying stream is deleted together with this wrapper.
    ForwardSocketStream(ISocketStream* underlay, bool ownership)
        : m_underlay(underlay), m_owns(ownership) {}
    // Deleting the wrapper deletes the stream only while m_owns is set, so release_underlay must
    // be called before another owner takes the pointer.
    ~ForwardSocketStream() override {
        if (m_owns) {
            delete m_underlay;
        }
    }
    // The pointer stays valid only while this wrapper, or whoever else owns the stream, keeps it
    // alive.
    ISocketStream* underlay() const { return m_underlay; }
    // The wrapper no longer deletes its stream.
    void release_underlay() { m_owns = false; }

    // Closes the underlying stream without deleting it, so the destructor still frees it later
    // when it is owned.
    int close() override { return m_underlay->close(); }
    int shutdown() override { return m_underlay->shutdown(); }
    ssize_t read(void* buf, size_t count) override { return m_underlay->read(buf, count); }
    ssize_t readv(const struct iovec* iov, int iovcnt) override {
        return m_underlay->readv(iov, iovcnt);
    }
    // The caller's array is passed through unchanged, so whatever the underlying stream does to it
    // shows up in the caller's array.
    ssize_t readv_mutable(struct iovec* iov, int iovcnt) override {
        return m_underlay->readv_mutable(iov, iovcnt);
    }
    ssize_t write(const void* buf, size_t count) override { return m_underlay->write(buf, count); }
    ssize_t writev(const struct iovec* iov, int iovcnt) override {
        return m_underlay->writev(iov, iovcnt);
    }
    ssize_t writev_mutable(struct iovec* iov, int iovcnt) override {
        return m_underlay->writev_mutable(iov, iovcnt);
    }
    // Default arguments on virtual functions come from the static type at the call site, so a call
    // made through an ISocketStream pointer uses that interface's defaults, not these.
    ssize_t recv(void* buf, size_t count, int flags = 0) override {
        return m_underlay->recv(buf, count, flags);
    }
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override {
        return m_underlay->recv(iov, iovcnt, flags);
    }
    ssize_t send(const void* buf, size_t count, int flags = 0) override {
        return m_underlay->send(buf, count, flags);
    }
    ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) override {
        return m_underlay->send(iov, iovcnt, flags);
    }
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override {
        return m_underlay->sendfile(in_fd, offset, count);
    }

    // Through a chain of wrappers, this reaches the innermost stream's handle.
    uintptr_t underlay_handle() override { return m_underlay->underlay_handle(); }
    int setsockopt(int level, int name, const void* value, socklen_t length) override {
        return m_underlay->setsockopt(level, name, value, length);
    }
    int getsockopt(int level, int name, void* value, socklen_t* length) override {
        return m_underlay->getsockopt(level, name, value, length);
    }
    // The timeout is stored only in the underlying stream, so setting it here changes it for every
    // user of that stream.
    uint64_t timeout() const override { return m_underlay->timeout(); }
    void timeout(uint64_t us) override { m_underlay->timeout(us); }

    int getsockname(EndPoint& addr) override { return m_underlay->getsockname(addr); }
    int getpeername(EndPoint& addr) override { return m_underlay->getpeername(addr); }
    int getsockname(char* path, size_t count) override {
        return m_underlay->getsockname(path, count);
    }
    int getpeername(char* path, size_t count) override {
        return m_underlay->getpeername(path, count);
    }

protected:
    ISocketStream* m_underlay;
    // Decides whether the destructor deletes m_underlay, and release_underlay clears it.
    bool m_owns;
};

// Forwards every client call to m_underlay, with the same ownership rule as the stream wrapper.
class ForwardSocketClient : public ISocketClient {
public:
    ForwardSocketClient(ISocketClient* underlay, bool ownership)
        : m_underlay(underlay), m_owns(ownership) {}
    ~ForwardSocketClient() override {
        if (m_owns) {
            delete m_underlay;
        }
    }
    // The stream returned is the underlying client's stream itself, with no wrapping. A subclass
    // that must wrap it overrides this call.
    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override {
        return m_underlay->connect(remote, local);
    }
    ISocketStream* connect(const char* path, size_t length = 0) override {
        return m_underlay->connect(path, length);
    }
    uintptr_t underlay_handle() override { return m_underlay->underlay_handle(); }
    int setsockopt(int level, int name, const void* value, socklen_t length) override {
        return m_underlay->setsockopt(level, name, value, length);
    }
    int getsockopt(int level, int name, void* value, socklen_t* length) override {
        return m_underlay->getsockopt(level, name, value, length);
    }
    uint64_t timeout() const override { return m_underlay->timeout(); }
    void timeout(uint64_t us) override { m_underlay->timeout(us); }

protected:
    ISocketClient* m_underlay;
    bool m_owns;
};

// Forwards every server call to m_underlay and deletes it on destruction when owned.
class ForwardSocketServer : public ISocketServer {
public:
    ForwardSocketServer(ISocketServer* underlay, bool ownership)
        : m_underlay(underlay), m_owns(ownership) {}
    ~ForwardSocketServer() override {
        if (m_owns) {
            delete m_underlay;
        }
    }
    int bind(const EndPoint& addr) override { return m_underlay->bind(addr); }
    int bind(const char* path, size_t length = 0) override {
        return m_underlay->bind(path, length);
    }
    // The 1024 backlog applies only when the call is made through this class's static type.
    int listen(int backlog = 1024) override { return m_underlay->listen(backlog); }
    ISocketStream* accept(EndPoint* peer = nullptr) override { return m_underlay->accept(peer); }
    // The handler is moved into the underlying server, so this wrapper keeps no copy of it.
    int set_handler(SocketHandler handler) override {
        return m_underlay->set_handler(std::move(handler));
    }
    // Whether this call blocks depends entirely on the underlying server's start_loop.
    int start_loop(bool block = false) override { return m_underlay->start_loop(block); }
    void stop_loop() override { m_underlay->stop_loop(); }

    uintptr_t underlay_handle() override { return m_underlay->underlay_handle(); }
    int setsockopt(int level, int name, const void* value, socklen_t length) override {
        return m_underlay->setsockopt(level, name, value, length);
    }
    int getsockopt(int level, int name, void* value, socklen_t* length) override {
        return m_underlay->getsockopt(level, name, value, length);
    }
    uint64_t timeout() const override { return m_underlay->timeout(); }
    void timeout(uint64_t us) override { m_underlay->timeout(us); }
    int getsockname(EndPoint& addr) override { return m_underlay->getsockname(addr); }
    int getpeername(EndPoint& addr) override { return m_underlay->getpeername(addr); }
    int getsockname(char* path, size_t count) override {
        return m_underlay->getsockname(path, count);
    }
    int getpeername(char* path, size_t count) override {
        return m_underlay->getpeername(path, count);
    }

protected:
    ISocketServer* m_underlay;
    // Decides whether the destructor deletes m_underlay.
    bool m_owns;
};

}  // namespace net
}  // namespace corvel
