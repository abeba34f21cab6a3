// A throwaway certificate authority made with the openssl CLI, and an
// `openssl s_server` on loopback ended by its pid.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace net_test {

inline std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// ca.pem/ca.key, and per name a certificate (NAME.pem, NAME.key) signed by
// the CA for the given subjectAltName.
class TestCA {
public:
    TestCA() {
        m_ok =
            sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
               "-keyout ca.key -out ca.pem -subj /CN=corvel-test-ca -days 2 "
               "-addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=critical,keyCertSign,cRLSign");
    }
    bool issue(const std::string& name, const std::string& san) {
        std::ofstream(m_dir / (name + ".ext")) << "subjectAltName=" << san << "\n";
        return m_ok &&
               sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                  name + ".key -out " + name + ".csr -subj /CN=" + name) &&
               sh("openssl x509 -req -in " + name +
                  ".csr -CA ca.pem -CAkey ca.key "
                  "-CAcreateserial -days 2 -out " +
                  name + ".pem -extfile " + name + ".ext");
    }
    bool ok() const { return m_ok; }
    std::string path(const std::string& file) const { return m_dir / file; }
    std::string pem(const std::string& file) const { return slurp(path(file)); }
    const std::string& dir() const { return m_dir.path(); }

private:
    bool sh(const std::string& cmd) {
        CommandResult r = run_command("cd " + shell_quote(m_dir.path()) + " && " + cmd);
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
        return r.status == 0;
    }
    TempDir m_dir;
    bool m_ok;
};

// Points OpenSSL's default verify paths at `ca_file` only (an empty
// directory hides the system store) while in scope.
class TrustStore {
public:
    explicit TrustStore(const std::string& ca_file) {
        setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
        setenv("SSL_CERT_DIR", m_empty.path().c_str(), 1);
    }
    ~TrustStore() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }

private:
    TempDir m_empty;
};

// openssl s_server on 127.0.0.1 with a port it picks; args are appended.
class SServer {
public:
    explicit SServer(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        std::vector<std::string> argv_s = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            std::vector<char*> argv;
            for (auto& a : argv_s) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        close(out[1]);
        m_out = fdopen(out[0], "r");
        // It prints "ACCEPT 127.0.0.1:PORT" once it listens; EOF if it died.
        char line[512];
        for (int i = 0; i < 64 && fgets(line, sizeof(line), m_out) != nullptr; ++i) {
            unsigned port = 0;
            if (sscanf(line, "ACCEPT 127.0.0.1:%u", &port) == 1) {
                m_port = static_cast<uint16_t>(port);
                break;
            }
        }
    }
    ~SServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out != nullptr) {
            fclose(m_out);
        }
    }
    uint16_t port() const { return m_port; }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    uint16_t m_port = 0;
};

}  // namespace net_test
