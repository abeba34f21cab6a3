// A vxs-store server for C++ tests: started through the fixture's shell
// form in a fresh directory, stopped at scope end. A server that does not
// start fails the test that needs it.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <memory>
#include <string>

#include "connector/dataset.h"
#include "connector/file_credential.h"
#include "connector/fs/exec_fs.h"
#include "connector/fs/vxsfs_impl.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

class StoreServer {
public:
    StoreServer() {
        // The build names the checkout: __FILE__ is relative to the build
        // tree under Ninja, and ctest runs elsewhere.
        m_repo = VXS_SOURCE_DIR;
        // The project's interpreter has the server's packages; plain python3
        // is the fallback outside a set-up tree.
        m_py = "\"$(bash " + shell_quote(m_repo + "/scripts/python") +
               " 2>/dev/null || echo python3)\"";
        CommandResult r =
            run_command(m_py + " " + shell_quote(m_repo + "/tests/vxs_store_fixture.py") +
                        " --print-env " + shell_quote(m_dir.path()));
        size_t at = 0;
        while (at < r.out.size()) {
            size_t end = r.out.find('\n', at);
            std::string line = r.out.substr(at, end == std::string::npos ? end : end - at);
            at = end == std::string::npos ? r.out.size() : end + 1;
            if (line.rfind("export ", 0) == 0) {
                size_t eq = line.find('=');
                m_env[line.substr(7, eq - 7)] = line.substr(eq + 1);
            }
        }
        m_started = r.status == 0 && !m_env["VXS_STORE_PORT"].empty();
        if (!m_started) {
            // Not a failure here: gtest skips every test of a suite whose
            // set-up failed, and ctest counts skips as passes. Each test's
            // ASSERT_TRUE(started()) fails instead.
            fprintf(stderr, "vxs-store did not start: %s\n", r.out.c_str());
        }
    }
    ~StoreServer() {
        if (m_started) {
            run_command(m_py + " " + shell_quote(m_repo + "/tests/vxs_store_fixture.py") +
                        " --stop " + shell_quote(m_dir.path()));
        }
    }
    bool started() const { return m_started; }
    std::string env(const std::string& name) { return m_env[name]; }
    std::string admin(const std::string& path) {
        return "http://127.0.0.1:" + m_env["VXS_STORE_PORT"] + "/_vxs/" + path;
    }
    // Stores `n` bytes of the pattern byte(i) = i % 251.
    bool put_pattern(const std::string& bucket, const std::string& key, size_t n) {
        return run_command(m_py +
                           " -c 'import sys; sys.stdout.buffer.write(bytes(i % 251 for i "
                           "in range(" +
                           std::to_string(n) + ")))' | curl -sf -X PUT --data-binary @- " +
                           shell_quote(admin("objects/" + bucket + "/" + key)))
                   .status == 0;
    }
    bool put_text(const std::string& bucket, const std::string& key, const std::string& text) {
        return run_command("printf %s " + shell_quote(text) +
                           " | curl -sf -X PUT --data-binary @- " +
                           shell_quote(admin("objects/" + bucket + "/" + key)))
                   .status == 0;
    }
    bool fault(const std::string& json) {
        return run_command("curl -sf -X POST -H 'Content-Type: application/json' -d " +
                           shell_quote(json) + " " + shell_quote(admin("faults")))
                   .status == 0;
    }
    void clear_faults() { run_command("curl -sf -X DELETE " + shell_quote(admin("faults"))); }
    void clear_log() { run_command("curl -sf -X DELETE " + shell_quote(admin("log"))); }
    // Requests logged since the last clear whose method matches (empty: any).
    int request_count(const std::string& method = std::string()) {
        CommandResult r = run_command("curl -sf " + shell_quote(admin("log")) + " | " + m_py +
                                      " -c 'import json,sys; m=sys.argv[1]; print(len([e for e in "
                                      "json.load(sys.stdin) if not m or e[\"method\"]==m]))' " +
                                      shell_quote(method));
        return r.status == 0 ? std::stoi(r.out) : -1;
    }
    // "status:body" of a signed GET made by the fixture's own signer.
    std::string object_text(const std::string& bucket, const std::string& key) {
        CommandResult r = run_command(
            "cd " + shell_quote(m_repo + "/tests") + " && " + m_py +
            " -c 'import sys, vxs_store_fixture as f; s=f.VxsStore(sys.argv[1]); "
            "s.port=int(sys.argv[2]); st,h,b=s.request(\"GET\",sys.argv[3],sys.argv[4]); "
            "sys.stdout.write(str(st)+\":\"+b.decode(\"latin-1\"))' " +
            shell_quote(m_dir.path() + "/client") + " " + m_env["VXS_STORE_PORT"] + " " +
            shell_quote(bucket) + " " + shell_quote(key));
        return r.out;
    }

private:
    TempDir m_dir;
    std::string m_repo;
    std::string m_py;
    std::map<std::string, std::string> m_env;
    bool m_started = false;
};

// The store file system behind the forwarding file system, as the dataset
// builds them.
struct StoreClient {
    explicit StoreClient(StoreServer& server, std::string credential_path = std::string(),
                         uint64_t timeout_us = 10000000)
        : credentials(credential_path.empty() ? server.env("VXS_STORE_CREDENTIALS")
                                              : credential_path) {
        std::string message;
        EXPECT_TRUE(credentials.initialize(&message)) << message;
        corvel::Executor* ex = new_dataset_executor();
        EXPECT_NE(ex, nullptr);
        std::string endpoint = server.env("VXS_STORE_ENDPOINT");
        auto* inner = static_cast<FileSystem::vxsFs_v2*>(ex->perform(
            [&] { return FileSystem::new_vxsfs_v2(endpoint, &credentials, timeout_us); }));
        EXPECT_NE(inner, nullptr);
        store = inner;
        fs.reset(FileSystem::new_exec_forward_fs(inner, ex));
    }
    FileCredentialProvider credentials;
    FileSystem::vxsFs_v2* store = nullptr;
    std::unique_ptr<FileSystem::IExecForwardFS> fs;
};
