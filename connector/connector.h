// Host-facing helpers shared by the bindings: the interpreter version check,
// key checks and the fixed error texts.
#pragma once

#include <string>

class IDataObject;

// True when `runtime` (the interpreter's version string) is the version
// `compiled` ("3.8"): it begins with it and no digit follows ("3.80" is not
// "3.8").
bool python_version_compatible(const char* compiled, const char* runtime);

// "Python version mismatch: ..." for the ImportError.
std::string python_version_mismatch_text(const char* compiled, const char* runtime);

// A key is either "vxs://..." (longer than the scheme's five characters) or
// an absolute path.
bool valid_object_key(const std::string& key);
std::string invalid_key_text(const std::string& key);

// prefix + n + "(" + strerror(n) + ")" + ", msg=" + label, where n is the
// object's error number (0 when it has not failed).
std::string object_error_text(const char* prefix, const IDataObject& obj);

// True when `size` marks a failure with a non-zero error number.
inline bool object_failed(long long size) { return size < 0 && (size & 0xFFFFFFFFLL) != 0; }
