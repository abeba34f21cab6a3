// A deliberately misbehaving HTTP server on loopback, for the answers a real
// store never gives (a 200 to a ranged GET, a token with "+" and "&", an
// unknown total size, ...). Each connection is served on its own thread:
// every request (head and body) is recorded, and the responder gives the raw
// bytes to send back; an empty answer closes the connection. Used with
// FakeStoreClient, the store file system pointed at it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connector/dataset.h"
#include "connector/file_credential.h"
#include "connector/fs/exec_fs.h"
#include "connector/fs/vxsfs_impl.h"
#include "support/temp_dir.h"

class FakeHttpServer {
public:
    using Responder = std::function<std::string(const std::string& request)>;

    explicit FakeHttpServer(Responder respond) : m_respond(std::move(respond)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
            listen(m_fd, 16) < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len)) {
            ADD_FAILURE() << "fake server failed to listen";
            return;
        }
        m_port = ntohs(addr.sin_port);
        m_accept = std::thread([this] { accept_loop(); });
    }
    ~FakeHttpServer() {
        m_stop = true;
        if (m_accept.joinable()) {
            m_accept.join();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int fd : m_conns) {
                shutdown(fd, SHUT_RDWR);
            }
        }
        for (auto& t : m_threads) {
            t.join();
        }
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    uint16_t port() const { return m_port; }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }
    // From now on an answer's body goes out one byte every `pause_ms`
    // (its header at once), as from a server that trickles.
    void trickle(int pause_ms) { m_trickle_ms = pause_ms; }

    // A whole response with `body` and its Content-Length, plus `headers`
    // (each ending in "\r\n").
    static std::string reply(int status, const std::string& headers, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

private:
    void accept_loop() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int c = accept(m_fd, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_conns.push_back(c);
            m_threads.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        std::string in;
        char buf[65536];
        for (;;) {
            size_t head_end;
            while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) {
                    return;
                }
                in.append(buf, n);
            }
            size_t length = 0;
            std::string head = in.substr(0, head_end + 4);
            for (const char* name : {"Content-Length: ", "content-length: "}) {
                size_t at = head.find(name);
                if (at != std::string::npos) {
                    length = std::stoul(head.substr(at + strlen(name)));
                }
            }
            while (in.size() < head.size() + length) {
                ssize_t n = recv(c, buf, sizeof(buf), 0);
                if (n <= 0) {
                    return;
                }
                in.append(buf, n);
            }
            std::string request = in.substr(0, head.size() + length);
            in.erase(0, request.size());
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
            }
            std::string out = m_respond(request);
            if (out.empty() || !send_answer(c, out)) {
                shutdown(c, SHUT_RDWR);
                return;
            }
        }
    }

    bool send_answer(int c, const std::string& out) {
        size_t at = m_trickle_ms > 0 ? out.find("\r\n\r\n") + 4 : out.size();
        if (send(c, out.data(), at, MSG_NOSIGNAL) < 0) {
            return false;
        }
        for (; at < out.size() && !m_stop; ++at) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_trickle_ms));
            if (send(c, out.data() + at, 1, MSG_NOSIGNAL) != 1) {
                return false;
            }
        }
        return true;
    }

    Responder m_respond;
    std::atomic<int> m_trickle_ms{0};
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_accept;
    std::mutex m_mutex;
    std::vector<int> m_conns;
    std::vector<std::thread> m_threads;
    std::vector<std::string> m_requests;
};

// The store file system pointed at a fake server, behind the forwarding
// file system as the dataset builds them.
struct FakeStoreClient {
    explicit FakeStoreClient(uint16_t port, uint64_t timeout_us = 5000000) {
        std::ofstream(m_dir / "credentials")
            << R"({"AccessKeyId":"fake-id","AccessKeySecret":"fake-secret-SECRET",)"
            << R"("SecurityToken":"fake-token-TOKEN"})";
        credentials = std::make_unique<FileCredentialProvider>(m_dir / "credentials");
        std::string message;
        EXPECT_TRUE(credentials->initialize(&message)) << message;
        corvel::Executor* ex = new_dataset_executor();
        std::string endpoint = "http://vxs-local.localhost:" + std::to_string(port);
        store = static_cast<FileSystem::vxsFs_v2*>(ex->perform(
            [&] { return FileSystem::new_vxsfs_v2(endpoint, credentials.get(), timeout_us); }));
        EXPECT_NE(store, nullptr);
        fs.reset(FileSystem::new_exec_forward_fs(store, ex));
    }
    template <class F>
    auto run(F f) {
        return fs->get_executor()->perform(f);
    }

    TempDir m_dir;
    std::unique_ptr<FileCredentialProvider> credentials;
    FileSystem::vxsFs_v2* store = nullptr;
    std::unique_ptr<FileSystem::IExecForwardFS> fs;
};
