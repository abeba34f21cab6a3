// Credentials supplied by the host program: an object whose get_credentials()
// returns something with access_key_id, access_key_secret and security_token.
// It is asked once when the source is made and then every 30 s on an OS
// thread of its own ("pycred-update"); getters only read the cached values,
// so store requests never wait for the interpreter. Built into the module
// only: it calls into the interpreter.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "connector/fs/credential.h"

struct _object;  // the interpreter's PyObject

namespace corvel {
class Executor;
}

class PythonCredentialProvider : public CredentialProvider {
public:
    // Stops the refresh loop and joins its thread, without the interpreter
    // lock while it waits (the loop may be waiting for it). A loop stuck in
    // get_credentials for longer than kStopWaitUs is left behind with its
    // own reference to the state, never freed under it.
    ~PythonCredentialProvider() override;
    PythonCredentialProvider(const PythonCredentialProvider&) = delete;
    PythonCredentialProvider& operator=(const PythonCredentialProvider&) = delete;

    std::string access_key_id() override;
    std::string access_key_secret() override;
    std::string security_token() override;
    int64_t expiration() override { return 0; }  // the host gives no expiry
    // Asks the host once more; the message names what went wrong. Needs the
    // interpreter lock.
    bool initialize(std::string* message) override;
    // In a forked child: the refresh thread stayed in the parent. The child
    // keeps the last credentials and is no longer refreshed.
    void reset() override;

    struct State;

private:
    friend PythonCredentialProvider* new_python_credential_provider(_object* host,
                                                                    std::string* err);
    explicit PythonCredentialProvider(std::shared_ptr<State> state);
    int start_refresher(std::string* err);
    void stop_refresher();

    std::shared_ptr<State> m_state;  // shared with the refresh loop
    corvel::Executor* m_executor = nullptr;
};

constexpr uint64_t kCredentialRefreshUs = 30000000;  // 30 s
constexpr uint64_t kStopWaitUs = 5000000;

// Takes a reference on `host`, starts the refresh thread and asks the host
// once. Null with the reason in `err` (also logged). Needs the interpreter
// lock.
PythonCredentialProvider* new_python_credential_provider(_object* host, std::string* err);
