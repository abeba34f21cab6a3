/*
 * Loads JSON text or a file into a rapidjson document, rejects it when parsing fails or it nests
 * deeper than kMaxDepth, and answers JSON Pointer lookups with typed getters. After a failed depth
 * check the document is reset to an empty object. copy_from builds a section's document as a deep
 * copy of part of another Config. The getters share one rule: a missing value gives the caller's
 * default, and a value of another type gives 0, empty or false.
 */
#include "connector/config_util.h"

#include <errno.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/pointer.h>
#include <stdio.h>

#include <utility>
#include <vector>

#include "runtime/common/alog.h"

namespace ConfigUtils {

namespace {
// Size of the chunk buffer that FileReadStream refills from the file.
constexpr size_t kReadBufferSize = 65536;
// No configuration or credential file nests more than a few levels. A deeper
// document is refused: copying a section recurses once per level, and a
// file of a million '[' would otherwise overflow the stack that loads it.
constexpr size_t kMaxDepth = 64;
// Parsing keeps its state on the heap, never one stack frame per level.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag;

// True when a value lies more than kMaxDepth levels down; walks with a
// list of its own instead of recursing.
bool too_deep(const Value& root) {
    // The root counts as depth 1, so [[1]] puts the number at depth 3; a value at depth 65 is
    // refused.
    std::vector<std::pair<const Value*, size_t>> todo{{&root, 1}};
    while (!todo.empty()) {
        auto [v, depth] = todo.back();
        todo.pop_back();
        if (depth > kMaxDepth) {
            return true;
        }
        if (v->IsObject()) {
            for (auto& member : v->GetObject()) {
                todo.emplace_back(&member.value, depth + 1);
            }
        } else if (v->IsArray()) {
            for (auto& element : v->GetArray()) {
                todo.emplace_back(&element, depth + 1);
            }
        }
    }
    return false;
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
}  // namespace

int Config::load_file(const std::string& path) {
    // The 'e' mode flag is the glibc extension that opens with close-on-exec.
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        LOG_ERRNO_RETURN(errno, -1, "error open json file: ", path, " ", ERRNO());
    }
    // Closes the file on both the success and the error return of check_parsed.
    std::unique_ptr<FILE, FileCloser> closer(f);
    std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
    rapidjson::FileReadStream stream(f, buf.get(), kReadBufferSize);
    m_doc.ParseStream<kParseFlags>(stream);
    return check_parsed();
}

int Config::load_string(const std::string& text) {
    m_doc.Parse<kParseFlags>(text.c_str(), text.size());
    return check_parsed();
}

int Config::check_parsed() {
    if (m_doc.HasParseError()) {
        LOG_ERRNO_RETURN(EINVAL, -1,
                         "error parse json: ", rapidjson::GetParseError_En(m_doc.GetParseError()),
                         " ", VALUE(m_doc.GetErrorOffset()), " ", ERRNO(EINVAL));
    }
    if (too_deep(m_doc)) {
        // Lookups afterwards find nothing instead of walking the over-deep tree.
        m_doc.SetObject();
        LOG_ERRNO_RETURN(EINVAL, -1, "error parse json: nested deeper than ", kMaxDepth, " levels ",
                         ERRNO(EINVAL));
    }
    return 0;
}

void Config::copy_from(const Config& src, const char* pointer) {
    const Value* v = src.get_value(pointer);
    if (v == nullptr) {
        m_doc.SetObject();
        return;
    }
    // The copy uses this document's allocator, so it stays valid after src goes away.
    m_doc.CopyFrom(*v, m_doc.GetAllocator());
}

// The empty pointer "" addresses the whole document, which copy_from(src) relies on.
const Value* Config::get_value(const char* pointer) const {
    return rapidjson::GenericPointer<Value>(pointer).Get(m_doc);
}

int32_t Config::get_int(const char* pointer, int32_t def) const {
    const Value* v = get_value(pointer);
    if (v == nullptr) {
        return def;
    }
    // IsInt is false for 3.5 or 3000000000, so both read as 0 rather than the default.
    return v->IsInt() ? v->GetInt() : 0;
}

uint32_t Config::get_uint(const char* pointer, uint32_t def) const {
    const Value* v = get_value(pointer);
    if (v == nullptr) {
        return def;
    }
    // A negative number is not IsUint and reads as 0.
    return v->IsUint() ? v->GetUint() : 0;
}

std::string Config::get_string(const char* pointer, const std::string& def) const {
    const Value* v = get_value(pointer);
    if (v == nullptr) {
        return def;
    }
    return v->IsString() ? std::string(v->GetString(), v->GetStringLength()) : std::string();
}

bool Config::get_bool(const char* pointer) const {
    const Value* v = get_value(pointer);
    return v != nullptr && v->IsBool() && v->GetBool();
}

bool Config::is_int_or_absent(const char* pointer) const {
    const Value* v = get_value(pointer);
    return v == nullptr || v->IsInt();
}

bool Config::is_uint_or_absent(const char* pointer) const {
    const Value* v = get_value(pointer);
    return v == nullptr || v->IsUint();
}

bool Config::is_string_or_absent(const char* pointer) const {
    const Value* v = get_value(pointer);
    return v == nullptr || v->IsString();
}

bool Config::is_bool_or_absent(const char* pointer) const {
    const Value* v = get_value(pointer);
    return v == nullptr || v->IsBool();
}

bool type_mismatch(const char* key) {
    LOG_ERROR("type mismatch for ", key);
    // Validators return this call directly, so a failed validate leaves errno at EINVAL.
    errno = EINVAL;
    return false;
}

}  // namespace ConfigUtils
