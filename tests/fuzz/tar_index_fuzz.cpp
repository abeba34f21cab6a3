// The tar index loader over arbitrary bytes, and index generation over an
// arbitrary archive.
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "connector/tar/tar_archive.h"
#include "runtime/common/alog.h"
#include "support/mem_fs.h"

using memfs::MemFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    corvel::set_log_output(corvel::null_log_output);
    MemFile index_file(data, size);
    std::unique_ptr<tar::TarArchiveIndex> index(tar::new_tar_archive_index(&index_file, false));
    if (index->load() == 0) {
        index->size();
    }
    MemFile archive(data, size);
    MemFile out(nullptr, 0);
    tar::gen_tar_archive_index(&archive, &out);
    return 0;
}
