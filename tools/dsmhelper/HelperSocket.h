// Sockets of lumora-dev-dsm-helper: the connection to the repeater, the loopback listener the
// screen-sharing server connects to, and blocking exact reads and whole writes that give up
// when the helper is told to stop. Single-threaded: used by the helper's only thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rfb {
class DsmOpener;
class DsmSealer;
}  // namespace rfb

namespace devtools {

// Owns a file descriptor and closes it on destruction.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    int get() const { return m_fd; }
    void reset();

private:
    int m_fd;
};

// One non-blocking stream socket with the encryption layer's two directions once it is up. stopFd
// (may be -1) becomes readable when the helper must stop; every wait watches it and then throws
// "stopped".
class Socket {
public:
    Socket(Fd fd, std::string peerName, int stopFd);

    int fd() const { return m_fd.get(); }
    const std::string& peerName() const { return m_peerName; }
    // From now on reads are opened with decrypt and writes sealed with encrypt. Not owned;
    // both must outlive this object.
    void setCiphers(rfb::DsmOpener* decrypt, rfb::DsmSealer* encrypt);

    // Exactly n bytes. Throws "<peer> closed the connection" on end of stream or a socket error,
    // and the layer's util::Error (ProtocolViolation) for a changed record or one cut short.
    void readExact(uint8_t* dst, size_t n);
    std::vector<uint8_t> read(size_t n);
    // Up to n bytes into dst, waiting at most timeoutMs in all; returns the count, n unless the
    // time ran out. Throws like readExact. Only before setCiphers (the key exchange).
    size_t readWithin(uint8_t* dst, size_t n, int timeoutMs);
    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    // All bytes, encrypted first when a cipher is set. Throws like readExact.
    void write(std::vector<uint8_t> bytes);
    // At most capacity bytes as they come (decrypted); 0 at end of stream. Call when poll()
    // said readable; waits only for the rest of a record that has begun to arrive.
    size_t readSome(uint8_t* dst, size_t capacity);
    // Opened bytes that readSome hands out without reading the socket (poll() does not see them).
    size_t buffered() const { return m_plain.size() - m_plainAt; }
    // Sends what the socket takes now, unencrypted (the caller encrypted it); returns the count.
    size_t writeSome(const uint8_t* src, size_t n);
    void close() { m_fd.reset(); }

private:
    // Waits until the socket is ready for events or the stop descriptor is readable; false when
    // timeoutMs (-1: no limit) passed first.
    bool waitFor(short events, int timeoutMs = -1);
    [[noreturn]] void closed() const;

    Fd m_fd;
    std::string m_peerName;
    int m_stopFd;
    rfb::DsmOpener* m_decrypt = nullptr;
    rfb::DsmSealer* m_encrypt = nullptr;
    std::vector<uint8_t> m_plain;  // opened, not yet read
    size_t m_plainAt = 0;
};

// Connects to host:port (IPv4 or IPv6, whatever the name gives) within timeoutMs. Throws
// "cannot connect to <host>:<port>: <reason>".
Fd connectTcp(const std::string& host, int port, int timeoutMs);

// Listens on 127.0.0.1:port; when port is taken (or 0), on a port the system picks. boundPort
// receives the port. Throws "cannot listen on 127.0.0.1: <reason>".
Fd listenLoopback(int port, int& boundPort);

// Accepts one connection within timeoutMs. Every 100 ms giveUp is asked; when it answers a
// text, that text is thrown as util::Error. Throws "stopped" when stopFd becomes readable and
// "<what> did not connect within <n> s" on time-out.
Fd acceptWithin(const Fd& listener, int timeoutMs, int stopFd, const std::string& what,
                const std::function<std::string()>& giveUp);

}  // namespace devtools
