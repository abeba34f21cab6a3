// Listing pages over arbitrary text: a document whose root is
// "ListBucketResult" is read as both listing paths read it, and every key
// goes through the fast listing's UTF-8 decoding and split point, which
// must stay strictly between the keys around it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <tinyxml2.h>

#include <string>

#include "connector/fs/vxsfs_impl.h"
#include "runtime/common/alog.h"

using namespace FileSystem;

// Failures are expected here; their log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    corvel::default_logger.m_level = corvel::kLogFatal;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tinyxml2::XMLDocument doc;
    if (doc.Parse(reinterpret_cast<const char*>(data), size) != tinyxml2::XML_SUCCESS) {
        return 0;
    }
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (root == nullptr || strcmp(root->Name(), "ListBucketResult") != 0) {
        return 0;
    }
    ListingPage page;
    if (parse_listing(root, &page) < 0) {
        return 0;
    }
    std::u32string previous;
    for (const ListedObject& object : page.objects) {
        std::u32string key;
        if (!utf8_to_code_points(object.key.data(), object.key.size(), &key)) {
            continue;
        }
        std::string again;
        if (!code_points_to_utf8(key, &again) || again != object.key) {
            abort();
        }
        if (previous < key) {
            std::u32string mid = vxs_fast_list_midpoint(previous, key);
            if (!mid.empty() && !(previous < mid && mid < key)) {
                abort();
            }
        }
        previous = key;
    }
    return 0;
}
