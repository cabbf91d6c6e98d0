// A received folder archive unpacked as a download does it: entry names checked element by
// element, links and special files refused, size and entry count bounded. The target folder
// and anything left beside it are removed after every run; a refused archive must leave no
// target folder behind.
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "core/transfer/FileTransfer.h"
#include "core/transfer/FolderArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string root = fuzz::scratchFolder() + "/zip";
    fuzz::removeTree(root);
    std::filesystem::create_directory(root);
    const std::string archive = fuzz::writeScratchFile("zip/incoming.zip", {data, size});
    const std::string target = root + "/folder";
    const transfer::ExtractLimits limits{uint64_t{4} << 20, 256};
    bool refused = false;
    try {
        transfer::unzipFolder(archive, target, (size & 1) != 0, limits);
    } catch (const std::exception&) {
        refused = true;
    }
    if (refused && ::access(target.c_str(), F_OK) == 0) __builtin_trap();
    fuzz::removeTree(root);
    return 0;
}
