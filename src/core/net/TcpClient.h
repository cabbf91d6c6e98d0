// Blocking TCP client with connect and read time-outs and an input buffer: the one place in
// the program that touches sockets. One thread reads (and connects, closes, clears) at a time;
// one other thread may write meanwhile, since writes use only the socket. close() may be called
// from any thread: it makes a blocked connect, read or write return with "Not connected.".
//
// Errors are SocketError with these texts: "Connect timed out.", "Read timed out.",
// "Write timed out.", "Connection Closed Gracefully." (the peer closed), "Not connected." (closed
// here, or never connected), name resolution texts ("Name or service not known") and the
// system's texts for the rest ("Connection refused", "Connection reset by peer").
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/Errors.h"

namespace net {

// Socket failures (refused, reset, closed by the peer, time-outs on exact reads). Handlers
// that close a link silently on socket errors catch this type.
class SocketError : public util::Error {
public:
    explicit SocketError(const std::string& message)
        : util::Error(message, util::ErrorKind::ConnectionLost) {}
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
    // 0 or less: no limit of our own (the system gives up after a few minutes).
    void setConnectTimeoutMs(int ms) { m_connectTimeoutMs = ms; }
    // Longest wait for the next bytes of a read; 0 or less waits without limit.
    void setReadTimeoutMs(int ms) { m_readTimeoutMs = ms; }
    // Longest line readLine() accepts (without CR LF); a longer line throws util::Error
    // "Max line length exceeded.".
    void setMaxLineLength(size_t n) { m_maxLineLength = n; }
    const std::string& host() const { return m_host; }
    int port() const { return m_port; }
    IpVersion ipVersion() const { return m_ipVersion; }
    int connectTimeoutMs() const { return m_connectTimeoutMs; }
    int readTimeoutMs() const { return m_readTimeoutMs; }
    size_t maxLineLength() const { return m_maxLineLength; }

    // Closes an open socket, resolves host for the chosen family (names and numeric literals)
    // and connects within the connect time-out (for all addresses of the name together);
    // Nagle off. Throws SocketError with a readable reason on failure.
    void connect();
    // Takes over a connected socket (used by the development servers). Owns fd afterwards.
    void adopt(int fd);
    // Closes the socket and discards buffered input. Safe to call from another thread.
    void close();
    // True while the socket is open and the peer has not closed it. Pulls waiting bytes into
    // the input buffer without blocking (a peer close with bytes still buffered stays connected
    // until the buffer is drained). Never throws.
    bool connected();

    // Bytes in the input buffer now (after pulling what the socket has without blocking, up to
    // 1 MiB buffered). 0 when closed. Throws SocketError when the connection failed (reset).
    size_t available();
    // Waits up to ms (0: no wait, negative: no limit) for at least one byte in the input
    // buffer; true at once when bytes are buffered, false on time-out. Throws SocketError when
    // the peer has closed and the buffer is empty, or when not connected.
    bool waitForData(int ms);
    // Waits up to ms (0: no wait, negative: no limit) for bytes beyond those already buffered
    // and pulls what has arrived (up to 256 KiB buffered). True when the buffer grew; false on
    // time-out and at once when the socket or the peer has closed (connected() tells which).
    // Never throws.
    bool waitForMoreData(int ms);
    // Bytes in the input buffer now, without looking at the socket.
    size_t pending() const { return m_discardInput ? 0 : buffered(); }
    // Reads exactly n bytes, waiting at most the read time-out for each next piece; throws
    // SocketError on time-out ("Read timed out.") or close ("Connection Closed Gracefully.").
    // After a throw the bytes already taken are lost: close the connection.
    void readExact(uint8_t* dst, size_t n);
    std::vector<uint8_t> readBytes(size_t n);
    // Reads one line ending in LF (a CR before it is dropped) within timeoutMs (-1: the read
    // time-out, 0: only what has arrived). Returns nullopt on time-out and leaves partial input
    // buffered. Never buffers more than one line of the maximum length while looking for LF.
    std::optional<std::string> readLine(int timeoutMs = -1);
    // Writes all bytes; throws SocketError on failure or when the peer takes nothing for 60 s.
    // Never raises SIGPIPE.
    void write(const void* data, size_t n);
    void write(const std::string& s) { write(s.data(), s.size()); }
    void write(const std::vector<uint8_t>& b) { write(b.data(), b.size()); }
    void writeLine(const std::string& s);  // s + CR LF, in one write
    // Clears the input buffer.
    void clearInput();
    // Bytes taken from and handed to the socket since this object was made: what crossed the
    // wire, whatever the layers above did with it. Any thread.
    uint64_t bytesReceived() const { return m_bytesReceived; }
    uint64_t bytesSent() const { return m_bytesSent; }
    // Why the peer's side ended, as a read would report it: "" while it has not (or after
    // close), else "Connection Closed Gracefully." or the system's error text.
    std::string peerCloseReason() const;
    // Numeric address of the peer and of this end of the open socket ("" when closed).
    std::string peerAddress() const;
    std::string localAddress() const;

private:
    class SocketUse;
    enum class Pull { Data, TimedOut, Closed, Aborted };
    class Deadline;

    void install(int fd);
    void release();
    void resetInput();
    void dropInputIfClosed();
    size_t buffered() const { return m_inEnd - m_inPos; }
    void consume(size_t n);
    Pull receive(int fd, const Deadline& deadline, uint8_t* dst, size_t max, size_t& received);
    Pull pull(int fd, const Deadline& deadline, size_t max);
    Deadline readDeadline() const;
    [[noreturn]] void throwClosed() const;

    std::string m_host;
    int m_port = 0;
    IpVersion m_ipVersion = IpVersion::V4;
    int m_connectTimeoutMs = 10000;
    int m_readTimeoutMs = 10000;
    size_t m_maxLineLength = 16384;
    std::atomic<int> m_fd{-1};
    std::atomic<uint64_t> m_bytesReceived{0};
    std::atomic<uint64_t> m_bytesSent{0};

    // Reader state (the reading thread only): the unread input is m_in[m_inPos, m_inEnd).
    bool m_peerClosed = false;
    std::string m_readError;  // why the connection failed, "" when the peer closed cleanly
    std::vector<uint8_t> m_in;
    size_t m_inPos = 0;
    size_t m_inEnd = 0;
    size_t m_lineScanned = 0;                 // unread bytes already known to hold no LF
    std::atomic<bool> m_discardInput{false};  // set by close(), applied by the reading thread

    std::mutex m_useLock;
    // Guarded by m_useLock: operations using the socket now, and sockets closed meanwhile whose
    // descriptors are released by the last of them (so a number is never reused under a read).
    int m_uses = 0;
    std::vector<int> m_closedWhileUsed;
};

}  // namespace net
