// An nginx of the system's package on loopback, with its own configuration,
// temp directories and files, run in the foreground as a child and ended by
// its pid. `extra_http` is appended to the http block (more servers).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace http_test {

// A port the kernel just handed out; nginx binds it right after.
inline uint16_t free_port() {
    // The socket is bound to port 0 on loopback, so the kernel picks an unused port. getsockname
    // reads that port back, and the socket is closed before nginx binds the number. If bind or
    // getsockname fails, the result stays 0.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

inline bool can_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// Each instance owns one nginx. The constructor writes nginx.conf into its own temp directory,
// start() runs nginx, and the destructor ends it. Every path handed out lies under that directory.
class Nginx {
public:
    // `tls_cert`/`tls_key`: files of a certificate for a TLS server on
    // tls_port(); empty for none. `worker_connections` bounds load tests.
    explicit Nginx(const std::string& tls_cert = {}, const std::string& tls_key = {},
                   int workers = 1) {
        // When no certificate is given, the TLS port stays 0. Then no TLS server block is written
        // and start() waits for the plain port alone. workers becomes worker_processes.
        m_port = free_port();
        m_tls_port = tls_cert.empty() ? 0 : free_port();
        std::string d = m_dir.path();
        // www is served under /files/ and store receives PUTs under /store/. Both sit inside the
        // prefix, so each instance keeps its own files.
        mkdir((d + "/www").c_str(), 0755);
        mkdir((d + "/store").c_str(), 0755);
        std::ofstream conf(d + "/nginx.conf");
        conf << "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
             // The temp dir is private to this user; workers must read it.
             << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes " << workers << ";\n"
             << "pid " << d << "/nginx.pid;\n"
             << "error_log " << d << "/error.log warn;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n"
             << "  access_log off;\n"
             << "  client_body_temp_path " << d << "/body;\n"
             << "  proxy_temp_path " << d << "/proxy;\n"
             << "  fastcgi_temp_path " << d << "/fastcgi;\n"
             << "  uwsgi_temp_path " << d << "/uwsgi;\n"
             << "  scgi_temp_path " << d << "/scgi;\n"
             << "  keepalive_requests 100000;\n"
             << "  client_max_body_size 64m;\n"
             << "  default_type application/octet-stream;\n"
             << "  sendfile on;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << m_port << ";\n"
             << "    absolute_redirect off;\n"
             << locations() << "  }\n";
        // The TLS server gets the same locations as the plain one, so any route can be exercised
        // over either listener.
        if (m_tls_port != 0) {
            conf << "  server {\n"
                 << "    listen 127.0.0.1:" << m_tls_port << " ssl;\n    absolute_redirect off;\n"
                 << "    ssl_certificate " << tls_cert << ";\n"
                 << "    ssl_certificate_key " << tls_key << ";\n"
                 << locations() << "  }\n";
        }
        conf << "}\n";
        conf.close();
    }

    // Starts nginx and waits (bounded) until it accepts. False on failure.
    bool start() {
        // The parent's pid is taken before fork so that the child can compare it with getppid.
        pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            // A test that dies (a sanitizer's abort) must not leave nginx
            // behind, nor holding the test's output pipe: ctest would wait
            // for that pipe to close, forever.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between fork and prctl, the death signal would never arrive. A
            // changed parent pid reveals that case, so the child leaves without starting nginx.
            if (getppid() != parent) {
                _exit(127);
            }
            std::string out = m_dir.path() + "/stderr.log";
            // nginx's stdout and stderr go to stderr.log in the prefix. O_CLOEXEC applies only to
            // fd; the dup2 copies do not carry it, so they survive the exec.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            std::string conf = m_dir.path() + "/nginx.conf";
            // -p makes the temp directory the prefix, -c picks the written config, and "daemon
            // off;" keeps nginx in the foreground. As a result m_pid is nginx itself, which the
            // destructor can signal. The _exit below runs only if exec failed.
            execlp("nginx", "nginx", "-p", m_dir.path().c_str(), "-c", conf.c_str(), "-g",
                   "daemon off;", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Polls up to 500 rounds of 10 ms, about five seconds. Each round first checks whether
        // nginx has already exited, for example on a config error, then whether every configured
        // port accepts.
        for (int i = 0; i < 500; ++i) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // Cleared so that the destructor neither signals nor waits for a child that has
                // already been reaped.
                m_pid = -1;
                // ADD_FAILURE marks the test failed but lets it continue; the error log is
                // attached to explain why nginx stopped.
                ADD_FAILURE() << "nginx exited: " << log();
                return false;
            }
            if (can_connect(m_port) && (m_tls_port == 0 || can_connect(m_tls_port))) {
                return true;
            }
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        ADD_FAILURE() << "nginx did not start: " << log();
        return false;
    }

    ~Nginx() {
        if (m_pid > 0) {
            // SIGQUIT asks nginx to shut down gracefully, and the blocking waitpid then reaps it
            // so no zombie remains.
            kill(m_pid, SIGQUIT);
            waitpid(m_pid, nullptr, 0);
        }
    }

    uint16_t port() const { return m_port; }
    uint16_t tls_port() const { return m_tls_port; }
    // Always uses the plain port; a URL for the TLS server has to be built from tls_port().
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // A file served under /files/.
    std::string put_file(const std::string& name, const std::string& content) const {
        // Writes the file in binary under www, where it is reachable as /files/<name>. The return
        // value is its path on disk, not a URL.
        std::ofstream(m_dir.path() + "/www/" + name, std::ios::binary) << content;
        return m_dir.path() + "/www/" + name;
    }
    std::string stored(const std::string& name) const {
        // Reads back what a PUT to /store/<name> left behind. A missing file gives an empty
        // string.
        std::ifstream f(m_dir.path() + "/store/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string log() const {
        std::ifstream f(m_dir.path() + "/error.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    const std::string& dir() const { return m_dir.path(); }

private:
    // Called once per server block, so both listeners get identical routes. The /rNNN locations
    // each answer with that redirect status. /files/rel302 gives the relative target small.txt,
    // which resolves against /files/. /loop redirects to itself, and /nolocation answers 302 with
    // no Location header.
    std::string locations() const {
        std::string d = m_dir.path();
        // /headers returns five request values joined by '|', with an empty field where a header
        // is absent. /tootherhost keeps the port but changes the host name to localhost, and
        // /tohttp points at the plain port, so from the TLS server it leaves https.
        return "    location /files/ { alias " + d + "/www/; }\n" +
               "    location /store/ { alias " + d +
               "/store/; dav_methods PUT DELETE; create_full_put_path on; }\n" +
               // $connection names the connection: equal numbers prove reuse.
               "    location /conn { return 200 \"$connection $connection_requests\"; }\n" +
               "    location /echo { echo_read_request_body; echo_request_body; }\n" +
               "    location /chunked { echo -n \"hello \"; echo_flush; echo -n \"chunked \"; "
               "echo_flush; echo -n \"world\"; }\n" +
               "    location /headers { return 200 \"$http_user_agent|$http_authorization|"
               "$http_x_vxs_security_token|$request_method|$http_x_default\"; }\n" +
               "    location = /r301 { return 301 /files/small.txt; }\n" +
               "    location = /files/rel302 { return 302 small.txt; }\n" +
               "    location = /r303 { return 303 /headers; }\n" +
               "    location = /r307 { return 307 /echo; }\n" +
               "    location = /loop { return 302 /loop; }\n" +
               "    location = /nolocation { return 302; }\n" +
               "    location = /tootherhost { return 302 http://localhost:" +
               std::to_string(m_port) + "/headers; }\n" +
               "    location = /tohttp { return 302 http://127.0.0.1:" + std::to_string(m_port) +
               "/headers; }\n" + "    location = /status { stub_status; }\n";
    }

    TempDir m_dir;
    // -1 means there is no child for the destructor to end.
    pid_t m_pid = -1;
    uint16_t m_port = 0;
    // 0 means no TLS server was configured.
    uint16_t m_tls_port = 0;
};

}  // namespace http_test
