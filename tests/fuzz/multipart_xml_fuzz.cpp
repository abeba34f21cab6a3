// The multipart upload's documents over arbitrary bytes. The first byte
// picks the case: an "InitiateMultipartUploadResult" answer read for its
// upload id, or ETags (one a line, of the bytes an ETag may hold: every
// visible ASCII character and every byte from 0x80) put into the
// "CompleteMultipartUpload" request, which must parse as XML and give every
// ETag back unchanged.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <tinyxml2.h>

#include <map>
#include <string>

#include "connector/fs/vxsfs_impl.h"
#include "runtime/common/alog.h"

using namespace FileSystem;

namespace {

void initiate_result(const char* text, size_t size) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text, size) != tinyxml2::XML_SUCCESS) {
        return;
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (root == nullptr || strcmp(root->Name(), "InitiateMultipartUploadResult") != 0) {
        return;
    }
    std::string id;
    if (parse_initiate_result(root, &id) == 0 && id.empty()) {
        abort();
    }
}

void complete_request(const char* text, size_t size) {
    std::map<int32_t, std::string> parts;
    std::string etag;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || text[i] == '\n') {
            parts[static_cast<int32_t>(parts.size()) + 1] = etag;
            etag.clear();
        } else if (static_cast<unsigned char>(text[i]) > 0x20 && text[i] != 0x7f) {
            etag += text[i];
        }
    }
    std::string body = complete_multipart_body(parts);
    tinyxml2::XMLDocument doc;
    if (doc.Parse(body.data(), body.size()) != tinyxml2::XML_SUCCESS) {
        abort();
    }
    const tinyxml2::XMLElement* part = doc.RootElement()->FirstChildElement("Part");
    for (auto& [number, sent] : parts) {
        if (part == nullptr) {
            abort();
        }
        const tinyxml2::XMLElement* n = part->FirstChildElement("PartNumber");
        const tinyxml2::XMLElement* e = part->FirstChildElement("ETag");
        const char* got = e != nullptr && e->GetText() != nullptr ? e->GetText() : "";
        if (n == nullptr || n->IntText(-1) != number || sent != got) {
            abort();
        }
        part = part->NextSiblingElement("Part");
    }
}

}  // namespace

// Failures are expected here; their log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvel::default_logger.m_level = corvel::kLogFatal;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data + 1);
    if (data[0] % 2 == 0) {
        initiate_result(text, size - 1);
    } else {
        complete_request(text, size - 1);
    }
    return 0;
}
