// Tar header parsing over arbitrary bytes: every header is read, with a
// copy target, and every name asked for, until the end or an error.
#include <stddef.h>
#include <stdint.h>

#include "connector/tar/header.h"
#include "runtime/common/alog.h"
#include "support/mem_fs.h"

using memfs::MemFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    corvel::set_log_output(corvel::null_log_output);
    MemFile file(data, size);
    MemFile copy(nullptr, 0);
    tar::TarCore core(&file);
    for (int i = 0; i < 64; ++i) {
        if (core.read_header(&copy) != 0) {
            break;
        }
        core.get_pathname();
        core.get_linkname();
        core.get_mode();
        uint64_t n = core.get_size();
        core.set_offset(core.offset() + static_cast<off_t>((n % (1ULL << 40) + 511) / 512 * 512));
    }
    return 0;
}
