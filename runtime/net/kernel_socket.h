// Kernel TCP and Unix-domain sockets: non-blocking descriptors whose calls
// wait on the current vCPU's event engine.
#pragma once

#include <stdint.h>

#include "runtime/net/socket.h"
#include "runtime/net/utils.h"

namespace corvel {
struct thread;

namespace net {

class KernelSocketStream : public ISocketStream {
public:
    // Takes ownership of `fd` (non-blocking).
    explicit KernelSocketStream(int fd) : m_fd(fd) {}
    ~KernelSocketStream() override;

    int close() override;
    int shutdown() override;
    ssize_t read(void* buf, size_t count) override;
    ssize_t readv(const struct iovec* iov, int iovcnt) override;
    ssize_t write(const void* buf, size_t count) override;
    ssize_t writev(const struct iovec* iov, int iovcnt) override;

    ssize_t recv(void* buf, size_t count, int flags = 0) override;
    ssize_t recv(const struct iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t send(const void* buf, size_t count, int flags = 0) override;
    ssize_t send(const struct iovec* iov, int iovcnt, int flags = 0) override;
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;

    uintptr_t underlay_handle() override { return static_cast<uintptr_t>(m_fd); }
    int setsockopt(int level, int name, const void* value, socklen_t length) override;
    int getsockopt(int level, int name, void* value, socklen_t* length) override;
    uint64_t timeout() const override { return m_timeout; }
    void timeout(uint64_t us) override { m_timeout = us; }

    int getsockname(EndPoint& addr) override;
    int getpeername(EndPoint& addr) override;
    int getsockname(char* path, size_t count) override;
    int getpeername(char* path, size_t count) override;

protected:
    uint64_t deadline() const;
    // The primitive calls the variants replace.
    virtual ssize_t do_send(const void* buf, size_t count, int flags, uint64_t deadline);
    virtual ssize_t do_send(const struct msghdr* msg, int flags, uint64_t deadline);
    virtual ssize_t do_recv(void* buf, size_t count, int flags, uint64_t deadline);
    virtual ssize_t do_recv(struct msghdr* msg, int flags, uint64_t deadline);

    int m_fd;
    uint64_t m_timeout = ~0ULL;
};

class KernelSocketClient : public ISocketClient {
public:
    ISocketStream* connect(const EndPoint& remote, const EndPoint* local = nullptr) override;
    ISocketStream* connect(const char* path, size_t length = 0) override;

    uintptr_t underlay_handle() override {
        errno = ENOSYS;
        return 0;
    }
    // Recorded and applied to every descriptor this client creates.
    int setsockopt(int level, int name, const void* value, socklen_t length) override;
    int getsockopt(int level, int name, void* value, socklen_t* length) override;
    uint64_t timeout() const override { return m_timeout; }
    void timeout(uint64_t us) override { m_timeout = us; }

protected:
    virtual KernelSocketStream* wrap_fd(int family);
    virtual int connect_fd(int fd, const struct sockaddr* addr, socklen_t len, uint64_t deadline);
    ISocketStream* do_connect(int family, const struct sockaddr* remote, socklen_t remote_len,
                              const EndPoint* local, const char* what);

    uint64_t m_timeout = ~0ULL;
    SockOptBuffer m_opts;
};

class KernelSocketServer : public ISocketServer {
public:
    explicit KernelSocketServer(bool autoremove = false) : m_autoremove(autoremove) {}
    ~KernelSocketServer() override;

    int bind(const EndPoint& addr) override;
    int bind(const char* path, size_t length = 0) override;
    int listen(int backlog = 1024) override;
    ISocketStream* accept(EndPoint* peer = nullptr) override;
    int set_handler(SocketHandler handler) override;
    int start_loop(bool block = false) override;
    void stop_loop() override;

    uintptr_t underlay_handle() override { return static_cast<uintptr_t>(m_listen_fd); }
    // Applied to the listening descriptor at once and recorded for every
    // accepted one.
    int setsockopt(int level, int name, const void* value, socklen_t length) override;
    int getsockopt(int level, int name, void* value, socklen_t* length) override;
    // Given to every accepted stream (and bounds a direct accept()).
    uint64_t timeout() const override { return m_timeout; }
    void timeout(uint64_t us) override { m_timeout = us; }

    int getsockname(EndPoint& addr) override;
    int getpeername(EndPoint& addr) override;
    int getsockname(char* path, size_t count) override;
    int getpeername(char* path, size_t count) override;

protected:
    virtual KernelSocketStream* wrap_fd(int fd);
    virtual int accept_fd(struct sockaddr* addr, socklen_t* len, uint64_t deadline);
    ISocketStream* do_accept(EndPoint* peer, uint64_t deadline);
    void accept_loop();
    static void* loop_entry(void* arg);
    static void* handler_entry(void* arg);

    uint64_t m_timeout = ~0ULL;
    SockOptBuffer m_opts;
    bool m_autoremove;
    bool m_block = false;
    bool m_accepting = false;
    SocketHandler m_handler;
    thread* m_loop = nullptr;
    int m_listen_fd = -1;
};

// Sends with MSG_ZEROCOPY and waits for each send's completion notice, so
// the caller's buffer is free again when a send returns.
class ZeroCopySocketStream : public KernelSocketStream {
public:
    explicit ZeroCopySocketStream(int fd);

protected:
    ssize_t do_send(const void* buf, size_t count, int flags, uint64_t deadline) override;
    ssize_t do_send(const struct msghdr* msg, int flags, uint64_t deadline) override;

private:
    int wait_completion(uint32_t number, uint64_t deadline);

    uint32_t m_sends = 0;      // zero-copy sends issued
    uint32_t m_completed = 0;  // sends the kernel reported done
};

class ZeroCopySocketClient : public KernelSocketClient {
protected:
    KernelSocketStream* wrap_fd(int family) override;
};

class ZeroCopySocketServer : public KernelSocketServer {
public:
    int init();

protected:
    KernelSocketStream* wrap_fd(int fd) override;
};

// Shared-memory communication sockets (AF_SMC): TCP-compatible streams.
class SMCSocketClient : public KernelSocketClient {
protected:
    KernelSocketStream* wrap_fd(int family) override;
};

class SMCSocketServer : public KernelSocketServer {
public:
    int bind(const EndPoint& addr) override;
    int bind(const char* path, size_t length = 0) override;
};

// Waiter slots of an edge-triggered descriptor: the runtime thread that
// waits for each direction, woken by the OS thread's edge-triggered loop.
class NotifyContext {
public:
    enum Slot { kRead = 0, kWrite = 1, kError = 2 };
    // Sleeps in `slot` until woken by an edge (0), the deadline (ETIMEDOUT)
    // or anything else (-1 with its errno).
    int wait_for_state(Slot slot, uint64_t deadline);
    // Wakes the waiters of the directions in `events` (epoll bits).
    void notify(uint32_t events);
    void cancel(int error);

protected:
    thread* m_waiters[3] = {nullptr, nullptr, nullptr};
};

// The calling vCPU's edge-triggered socket loop: an epoll set and a runtime
// thread that wakes the waiters of ready descriptors. Edge-triggered streams
// need it started on the OS thread that creates them.
int et_poller_init();
int et_poller_fini();

class ETKernelSocketStream : public KernelSocketStream, public NotifyContext {
public:
    explicit ETKernelSocketStream(int fd) : KernelSocketStream(fd) {}
    ~ETKernelSocketStream() override { close(); }
    // Adds the descriptor to the OS thread's edge-triggered set.
    int init();
    int close() override;
    ssize_t sendfile(int in_fd, off_t offset, size_t count) override;

protected:
    ssize_t do_send(const void* buf, size_t count, int flags, uint64_t deadline) override;
    ssize_t do_send(const struct msghdr* msg, int flags, uint64_t deadline) override;
    ssize_t do_recv(void* buf, size_t count, int flags, uint64_t deadline) override;
    ssize_t do_recv(struct msghdr* msg, int flags, uint64_t deadline) override;

private:
    template <typename Call>
    ssize_t et_io(Slot slot, uint64_t deadline, Call call);
};

class ETKernelSocketClient : public KernelSocketClient {
protected:
    KernelSocketStream* wrap_fd(int family) override;
};

class ETKernelSocketServer : public KernelSocketServer, public NotifyContext {
public:
    explicit ETKernelSocketServer(bool autoremove = false) : KernelSocketServer(autoremove) {}
    ~ETKernelSocketServer() override;
    int bind(const EndPoint& addr) override;
    int bind(const char* path, size_t length = 0) override;

protected:
    KernelSocketStream* wrap_fd(int fd) override;
    int accept_fd(struct sockaddr* addr, socklen_t* len, uint64_t deadline) override;

private:
    int watch_listen_fd(int fd_before);
};

// Factories: an owned object, or null with errno.
ISocketClient* new_kernel_tcp_client();
ISocketClient* new_unix_client();
ISocketServer* new_kernel_tcp_server();
// `autoremove`: a socket file left at the path is removed before binding,
// and the file is removed again when the server is destroyed.
ISocketServer* new_unix_server(bool autoremove = true);

ISocketClient* new_zerocopy_client();
// Null when the kernel has no zero-copy sends (before 4.15).
ISocketServer* new_zerocopy_server();
// Need et_poller_init on the calling OS thread.
ISocketClient* new_et_client();
ISocketServer* new_et_server();
ISocketClient* new_smc_client();
ISocketServer* new_smc_server();

inline ISocketClient* new_tcp_socket_client() { return new_kernel_tcp_client(); }
inline ISocketServer* new_tcp_socket_server() { return new_kernel_tcp_server(); }

}  // namespace net
}  // namespace corvel
