// The words behind an errno that the number alone cannot carry: which host
// did not resolve, why a server's certificate was refused. The layer that
// detects such a failure notes its cause here; the layer that reports the
// failure to a person (far away, on another thread, after the errno went
// through executors and retry loops) adds it to its message.
#pragma once

#include <string>

namespace corvel {

// Records `text` as the cause of the latest failure that set `err`.
void note_failure_cause(int err, std::string text);

// The cause noted last for `err`; empty when none was noted.
std::string failure_cause(int err);

}  // namespace corvel
