/*
 * Backs the fuzz targets with state that lives as long as the process and with helpers that build
 * or screen input. The first call to scratchFolder() creates the temporary folder and also turns
 * logging off, which is why targets call it first even when they ignore the path.
 * sharedConnection() then reuses one connection, pointing it at each run's source and resetting
 * the fields that a previous run may have changed.
 */
#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "core/rfb/MemorySource.h"
#include "core/util/Log.h"

namespace fuzz {
namespace {

struct Scratch {
    Scratch() {
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        std::string pattern = (ec ? std::string("/tmp") : base.string()) + "/lumora-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place, so path can be copied only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
        // The program's log file is off: nothing of a run is written outside the scratch folder.
        util::setLogPath("");
        util::setLogLevel(0);
    }
    ~Scratch() { removeTree(path); }
    std::string path;
};

// Appends the low n bytes of v, highest first: v = 320, n = 2 gives 01 40.
void putBE(std::vector<uint8_t>& out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

const std::string& scratchFolder() {
    static Scratch scratch;
    return scratch.path;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string writeScratchFile(const std::string& name, std::span<const uint8_t> bytes) {
    const std::string path = scratchFolder() + "/" + name;
    // Truncation keeps the tail of a longer earlier input out of this run; the stream closes on
    // return, before the caller opens the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

rfb::Connection& sharedConnection(rfb::ByteSource& source) {
    // Statics are destroyed in reverse order, so sock and nothing outlive connection.
    static net::TcpClient sock;
    static rfb::MemorySource nothing({});
    static rfb::Connection connection(nothing, &sock);
    // The source stays the caller's; this pointer is stale once it goes, until the next call
    // replaces it.
    connection.transport->source = &source;
    connection.transport->discard = 0;
    connection.activity = nullptr;
    connection.desktopUnix = false;
    connection.desktopName.clear();
    connection.serverMajor = 3;
    return connection;
}

// Stops at the end of the input, where byte() would go on giving zeros.
std::string InputBytes::text(size_t n) {
    std::string s;
    while (n-- > 0 && m_pos < m_size) s.push_back(static_cast<char>(m_data[m_pos++]));
    return s;
}

bool asksForHugeFramebuffer(std::span<const uint8_t> s) {
    // x(2) y(2) w(2) h(2) encoding(4), the encoding being 0xFFFFFF21.
    for (size_t i = 8; i + 4 <= s.size(); ++i) {
        // Every offset is tried, as headers have no fixed alignment; i is where the encoding
        // starts.
        if (s[i] != 0xFF || s[i + 1] != 0xFF || s[i + 2] != 0xFF || s[i + 3] != 0x21) continue;
        const uint64_t w = uint64_t{s[i - 4]} << 8 | s[i - 3];
        const uint64_t h = uint64_t{s[i - 2]} << 8 | s[i - 1];
        // 1025 x 1024 = 1049600 exceeds the cap of 1048576; 1024 x 1024 passes.
        if (w * h > kMaxFuzzPixels) return true;
    }
    return false;
}

std::vector<uint8_t> recordingFile(uint16_t width, uint16_t height, uint8_t colorModel,
                                   uint8_t flags, std::span<const uint8_t> stream) {
    std::vector<uint8_t> f{'L', 'U', 'M', 'R', 'E', 'C', '0', '3'};
    putBE(f, width, 2);
    putBE(f, height, 2);
    f.push_back(colorModel);
    f.push_back(flags);
    f.resize(f.size() + 16, 0);  // the SetPixelFormat body, informational
    putBE(f, 0, 4);              // desktop name
    putBE(f, 0, 4);              // partner ID
    putBE(f, 0, 8);              // start time
    putBE(f, 0, 4);              // the block's time
    // The stream's length precedes it, so its bytes start at offset 54.
    putBE(f, stream.size(), 4);
    f.insert(f.end(), stream.begin(), stream.end());
    return f;
}

}  // namespace fuzz
