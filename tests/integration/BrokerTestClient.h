// A broker client for the server tests that writes lines itself, for input the program would
// never send, from any loopback source address. Frames and scrambles as the broker link does.
// Not thread-safe: one thread uses a client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/broker/Scrambler.h"
#include "core/crypto/Rsa.h"
#include "core/net/TcpClient.h"
#include "core/util/Clock.h"
#include "core/util/DateTime.h"

namespace broker_test {

inline bool eventually(const std::function<bool()>& cond, int timeoutMs = 8000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// A socket to 127.0.0.1:port from the loopback address `source`, so tests can act as many
// different clients.
inline int connectFrom(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A broker client that writes lines itself, for input the program would never send. Frames
// and scrambles as the broker link does.
class RawClient {
public:
    RawClient(int port, const std::string& source = "127.0.0.1") {
        const int fd = connectFrom(source, port);
        if (fd < 0) throw std::runtime_error("cannot connect from " + source);
        client.adopt(fd);
        client.setMaxLineLength(10 * 1024 * 1024);
        greeting = client.readLine(5000).value_or("");
    }
    void exchangeKey(const std::string& brokerPem) {
        crypto::Rsa rsa;
        rsa.loadPublicKeyPem(std::vector<uint8_t>(brokerPem.begin(), brokerPem.end()));
        const std::string fresh = "abcdefghijABCDEFGHIJ0123456789xy";
        send("SESSION_KEY;" + rsa.encryptString(fresh));
        key = fresh;
    }
    void send(const std::string& command) {
        const double now = util::SystemClock().nowDateTime();
        const std::string clear =
            util::formatDate(now) + " " + util::formatTime(now) + "\xC2\xA4" + command;
        client.writeLine(broker::scrambleText("E", key, clear, false, true));
    }
    // The next reply in clear, star-continued lines joined; empty on time-out or close.
    std::string reply(int timeoutMs = 5000) {
        std::string joined;
        try {
            for (;;) {
                auto line = client.readLine(timeoutMs);
                if (!line) return {};
                std::string text = *line;
                const bool more = !text.empty() && text.back() == '*';
                if (more) text.pop_back();
                joined = text.starts_with("*") ? joined + text.substr(1) : text;
                if (!more) break;
            }
        } catch (const std::exception&) {
            return {};
        }
        return broker::scrambleText("D", key, joined, false, true);
    }
    // Whether the broker closed the connection (after what it still had to say).
    bool closedByBroker() {
        try {
            for (int i = 0; i < 100; ++i)
                if (!client.readLine(100) && !client.connected()) return true;
        } catch (const std::exception&) {
            return true;
        }
        return false;
    }

    net::TcpClient client;
    std::string greeting;
    std::string key;
};

}  // namespace broker_test
