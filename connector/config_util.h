// JSON documents addressed with JSON Pointers: the configuration file and the
// credential file share this base.
#pragma once

#include <rapidjson/document.h>
#include <stdint.h>

#include <memory>
#include <string>

namespace ConfigUtils {

using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                            rapidjson::CrtAllocator>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>>;

class Config {
public:
    Config() : m_doc(nullptr, kParseStackSize, nullptr) { m_doc.SetObject(); }
    virtual ~Config() = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Checks the types of the keys the subclass knows.
    virtual bool validate() const { return true; }

    // Reads and parses a JSON file through a 64 KiB buffered reader.
    // Returns 0, or -1 with errno (ENOENT and friends, EINVAL on bad JSON
    // or JSON nested deeper than 64 levels).
    int load_file(const std::string& path);
    // Parses text (tests, host-supplied documents). -1 with EINVAL on bad JSON.
    int load_string(const std::string& text);
    // Replaces this document with a deep copy of `src` at `pointer`; an
    // absent value leaves an empty object.
    void copy_from(const Config& src, const char* pointer);
    void copy_from(const Config& src) { copy_from(src, ""); }

    // Lookups: the default when absent, 0 or "" when of another type.
    const Value* get_value(const char* pointer) const;
    bool has(const char* pointer) const { return get_value(pointer) != nullptr; }
    int32_t get_int(const char* pointer, int32_t def) const;
    uint32_t get_uint(const char* pointer, uint32_t def) const;
    std::string get_string(const char* pointer, const std::string& def) const;
    bool get_bool(const char* pointer) const;  // absent means false

    // Type checks for validation: absent counts as valid.
    bool is_int_or_absent(const char* pointer) const;
    bool is_uint_or_absent(const char* pointer) const;
    bool is_string_or_absent(const char* pointer) const;
    bool is_bool_or_absent(const char* pointer) const;

    const Document& document() const { return m_doc; }

protected:
    static constexpr size_t kParseStackSize = 1024;
    // After a parse: -1 with EINVAL (and one ERROR line) when it failed or
    // the document nests too deep.
    int check_parsed();
    Document m_doc;
};

// Logs ERROR "type mismatch for " + key, sets EINVAL, returns false.
bool type_mismatch(const char* key);

}  // namespace ConfigUtils
