#include "core/broker/SessionWatch.h"

#include <fstream>
#include <utility>

namespace broker {

namespace {

// A line longer than this is cut: the server's lines are short, and the file is not trusted
// to end its lines.
constexpr size_t kMaxLine = 4096;
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

SessionWatch::SessionWatch(std::string outputFile) : m_path(std::move(outputFile)) {}

SupporterState SessionWatch::afterLine(SupporterState state, std::string_view line) {
    const auto has = [line](std::string_view text) { return line.find(text) != line.npos; };
    if (has("Client Protocol Version")) return SupporterState::Connected;
    const bool present =
        state == SupporterState::Connected || state == SupporterState::ConnectionLost;
    if (!present) return state;
    if (has("client_count: 0") || has("viewer exited.")) return SupporterState::Gone;
    if (has(kViewerSilentLine)) return SupporterState::ConnectionLost;
    if (has(kViewerBackLine)) return SupporterState::Connected;
    return state;
}

SupporterState SessionWatch::poll() {
    std::ifstream in(m_path, std::ios::binary);
    if (!in) return m_state;
    in.seekg(0, std::ios::end);
    const auto end = static_cast<uint64_t>(in.tellg());
    if (end < m_offset) {
        // The file was started again (a new launch): read it from the top.
        m_offset = 0;
        m_partial.clear();
    }
    in.seekg(static_cast<std::streamoff>(m_offset));
    std::string chunk(kReadChunk, '\0');
    while (m_offset < end) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<size_t>(in.gcount());
        if (got == 0) break;
        m_offset += got;
        for (size_t i = 0; i < got; ++i) {
            const char c = chunk[i];
            if (c == '\n') {
                m_state = afterLine(m_state, m_partial);
                m_partial.clear();
            } else if (m_partial.size() < kMaxLine) {
                m_partial += c;
            }
        }
    }
    return m_state;
}

}  // namespace broker
