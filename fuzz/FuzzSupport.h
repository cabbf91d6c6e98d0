// Shared pieces of the fuzz targets: a private scratch folder, a clock that never sleeps, a
// reader over the input's bytes, and the cap on framebuffer sizes the targets apply to their
// inputs (see kMaxFuzzPixels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/util/Clock.h"

namespace rfb {
class ByteSource;
class Connection;
}  // namespace rfb

namespace fuzz {

// One protocol object for the whole process (building one fills its key tables, which costs
// more than a run of the small targets), in the replay mode: it reads from source, which the
// target sets for each run, and drops every write. The fields a target uses are reset here.
rfb::Connection& sharedConnection(rfb::ByteSource& source);

// A folder of this process's own under the system's temporary folder, made on first use and
// removed when the process ends.
const std::string& scratchFolder();
// Removes path and everything below it; never follows links and never throws.
void removeTree(const std::string& path);
// Writes bytes to scratchFolder()/name and returns the path.
std::string writeScratchFile(const std::string& name, std::span<const uint8_t> bytes);

// Time stands still unless someone sleeps; a sleep only moves the time on.
class StillClock : public util::Clock {
public:
    int64_t nowMs() override { return m_ms; }
    double nowDateTime() override { return 46000.5 + static_cast<double>(m_ms) / 86400000.0; }
    void sleepMs(int64_t ms) override { m_ms += ms > 0 ? ms : 0; }

private:
    int64_t m_ms = 1000000;
};

// Takes bytes from the front of the input; past its end every byte reads as 0.
class InputBytes {
public:
    InputBytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t u16() {
        const uint16_t hi = byte();
        return static_cast<uint16_t>(hi << 8 | byte());
    }
    // At most n bytes, as text.
    std::string text(size_t n);
    std::span<const uint8_t> rest() const {
        return {m_data + m_pos, m_size - std::min(m_pos, m_size)};
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// The largest framebuffer (in pixels) a fuzz input may ask for. The program accepts up to
// 2^25 pixels (rfb/Limits.h, covered by the unit tests); allocating and clearing 128 MiB under
// AddressSanitizer on every execution would cut the fuzzer's rate a hundredfold without
// reaching any other code, so inputs asking for more than this are rejected before they run.
constexpr uint64_t kMaxFuzzPixels = 1u << 20;
// True when a server stream holds a NewFBSize rectangle header (w, h, encoding -223) beyond
// kMaxFuzzPixels anywhere in its bytes.
bool asksForHugeFramebuffer(std::span<const uint8_t> stream);

// The bytes of a recording file ("LUMREC03") with one block holding stream.
std::vector<uint8_t> recordingFile(uint16_t width, uint16_t height, uint8_t colorModel,
                                   uint8_t flags, std::span<const uint8_t> stream);

}  // namespace fuzz
