// A development broker: a real TCP server speaking the broker protocol of the program, for the
// tests and the local demo. It hands out IDs, names a repeater, pairs a supporter with a
// supported person and keeps a report of the sessions it brokered. Not for production: it
// keeps everything in memory. Thread-safe; one thread per connection, bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/Rsa.h"

namespace net {
class TcpClient;
}

namespace devtools {

struct DevBrokerOptions {
    int port = 0;                    // 0: a free port chosen by the system
    std::string bindAddress = "127.0.0.1";
    std::string repeater = "127.0.0.1";  // the default repeater named to supporters
    std::string minVersion = "1.0";
    std::string keyOut;              // file for the public key (PKCS#1 PEM), optional
    // The broker's key pair, kept across restarts: read from this file (PKCS#1 PEM private
    // key) when it exists, else made and written there. Empty: a fresh pair every start.
    std::string privateKeyFile;
    bool logTraffic = false;         // log lines to standard error
    // When set, supported persons are handed this public key (hexadecimal text) instead of
    // the supporter's: for tests of a key that does not match.
    std::string substitutePubkey;
    int maxConnections = 64;
};

class DevBroker {
public:
    // Generates the 1024-bit key pair, writes the public key, binds and starts listening.
    // Throws util::Error when the port cannot be bound or the key file cannot be written.
    explicit DevBroker(DevBrokerOptions options);
    ~DevBroker();
    DevBroker(const DevBroker&) = delete;
    DevBroker& operator=(const DevBroker&) = delete;

    int port() const { return m_port; }
    std::string publicKeyPem() const;
    void stop();

    // Observations for tests.
    int commandCount(const std::string& keyword) const;
    // The last command line with this keyword, as received (clear text); empty when none.
    std::string lastCommand(const std::string& keyword) const;
    int connectionsAccepted() const { return m_accepted; }
    std::vector<std::string> sessionKeys() const;  // every session key received, in order
    std::vector<std::string> knownIds() const;     // IDs handed out and not deleted, sorted
    // Sends a clear reply (scrambled with each connection's session key) or raw wire bytes to
    // every open connection that has exchanged a key.
    void pushReply(const std::string& clear);
    void pushRaw(const std::string& bytes);

private:
    struct Connection;
    struct UserEntry {
        std::string version;
        std::string repeater;   // named by a supporter, waiting for the poll
        std::string pubkey;
        Connection* link = nullptr;  // open connection of the supported person, if any
    };
    struct Session {
        std::string partnerId, repeater, supporterMac, startDate, startTime, regTime;
        bool encrypted = false;
        bool ended = false;
    };

    void acceptLoop();
    void serve(Connection& c);
    std::string handle(Connection& c, const std::string& command);
    void sendReply(Connection& c, const std::string& clear);
    std::string newId();
    std::string reportPayload();
    void pushToAll(std::function<void(Connection&)> send);
    void log(const std::string& text) const;

    DevBrokerOptions m_options;
    crypto::Rsa m_rsa;
    int m_listenFd = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_accepted{0};

    // Guarded by m_lock:
    mutable std::mutex m_lock;
    std::map<std::string, UserEntry> m_users;
    std::vector<Session> m_sessions;
    std::map<std::string, int> m_counts;
    std::map<std::string, std::string> m_lastCommands;
    std::vector<std::string> m_sessionKeys;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::list<std::jthread> m_pushers;

    std::jthread m_acceptThread;  // declared last: joined first
};

}  // namespace devtools
