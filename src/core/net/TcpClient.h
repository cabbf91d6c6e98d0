// Blocking TCP client with connect and read time-outs and an input buffer: the one place in
// the program that touches sockets. Not thread-safe: one thread at a time (the owner
// serialises). close() may be called from another thread to make a blocked read return.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/Errors.h"

namespace net {

// Socket failures (refused, reset, closed by the peer, time-outs on exact reads). Handlers
// that close a link silently on socket errors catch this type.
class SocketError : public util::Error {
public:
    using util::Error::Error;
};

enum class IpVersion { V4, V6 };

class TcpClient {
public:
    TcpClient();
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Settings used by the next connect() and by reads.
    void setHost(const std::string& host) { m_host = host; }
    void setPort(int port) { m_port = port; }
    void setIpVersion(IpVersion v) { m_ipVersion = v; }
    void setConnectTimeoutMs(int ms) { m_connectTimeoutMs = ms; }
    void setReadTimeoutMs(int ms) { m_readTimeoutMs = ms; }
    // Longest line readLine() accepts; a longer line throws "Max line length exceeded.".
    void setMaxLineLength(size_t n) { m_maxLineLength = n; }
    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    IpVersion ipVersion() const { return m_ipVersion; }
    int connectTimeoutMs() const { return m_connectTimeoutMs; }
    int readTimeoutMs() const { return m_readTimeoutMs; }
    size_t maxLineLength() const { return m_maxLineLength; }

    // Resolves host for the chosen family and connects with the connect time-out; Nagle off.
    // Throws SocketError with a readable reason on failure.
    void connect();
    // Takes over an accepted socket (used by the development servers). Owns fd afterwards.
    void adopt(int fd);
    // Closes the socket and discards buffered input. Safe to call from another thread.
    void close();
    // True while the socket is open and the peer has not closed it. Pulls waiting bytes into
    // the input buffer without blocking (a peer close with bytes still buffered stays connected
    // until the buffer is drained).
    bool connected();

    // Bytes in the input buffer now (after pulling what the socket has without blocking).
    size_t available();
    // Waits up to ms for at least one byte in the input buffer; false on time-out. Throws
    // SocketError when the peer has closed and the buffer is empty.
    bool waitForData(int ms);
    // Reads exactly n bytes, waiting with the read time-out; throws SocketError on time-out
    // ("Read timed out.") or close ("Connection Closed Gracefully.").
    void readExact(uint8_t* dst, size_t n);
    std::vector<uint8_t> readBytes(size_t n);
    // Reads one line ending in LF (a CR before it is dropped) within timeoutMs (-1: the read
    // time-out). Returns nullopt on time-out and leaves partial input buffered.
    std::optional<std::string> readLine(int timeoutMs = -1);
    // Writes all bytes; throws SocketError on failure.
    void write(const void* data, size_t n);
    void write(const std::string& s) { write(s.data(), s.size()); }
    void write(const std::vector<uint8_t>& b) { write(b.data(), b.size()); }
    void writeLine(const std::string& s);  // s + CR LF
    // Clears the input buffer.
    void clearInput();
    // Local and peer address texts of the open socket ("" when closed).
    std::string peerAddress() const;

private:
    // ... implementation details are the implementer's
    std::string m_host;
    int m_port = 0;
    IpVersion m_ipVersion = IpVersion::V4;
    int m_connectTimeoutMs = 10000;
    int m_readTimeoutMs = 10000;
    size_t m_maxLineLength = 16384;
    std::atomic<int> m_fd{-1};
    bool m_peerClosed = false;
    std::vector<uint8_t> m_in;
    size_t m_inPos = 0;
};

}  // namespace net
