/*
 * Builds the messages the bindings report: whether the running interpreter matches the compiled
 * version, whether an object key has an accepted form, and a data object's failure text.
 */
#include "connector/connector.h"

#include <string.h>

#include "connector/object.h"

bool python_version_compatible(const char* compiled, const char* runtime) {
    size_t n = strlen(compiled);
    if (strncmp(runtime, compiled, n) != 0) {
        return false;
    }
    // The match must end at a version boundary: compiled "3.8" passes runtime "3.8.10", because
    // '.' follows, but fails "3.81".
    return !(runtime[n] >= '0' && runtime[n] <= '9');
}

std::string python_version_mismatch_text(const char* compiled, const char* runtime) {
    return std::string("Python version mismatch: module was compiled for Python ") + compiled +
           ", but the interpreter version is incompatible: " + runtime + ".";
}

bool valid_object_key(const std::string& key) {
    if (key.empty()) {
        return false;
    }
    return (key.size() > 5 && key.compare(0, 6, "vxs://") == 0) || key[0] == '/';
}

std::string invalid_key_text(const std::string& key) {
    return "invalid vxs key: " + key + ", should start with 'vxs://' or '/'";
}

std::string object_error_text(const char* prefix, const IDataObject& obj) {
    // A negative size holds the negated error number, so size -2 gives n = 2; a non-negative size
    // gives 0, and no label is appended.
    int n = obj.size < 0 ? static_cast<int>(-obj.size) : 0;
    std::string text = std::string(prefix) + std::to_string(n) + "(" + strerror(n) + "), msg=";
    if (obj.size < 0) {
        text += obj.label;
    }
    return text;
}
