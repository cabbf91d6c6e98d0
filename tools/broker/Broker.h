// The broker: a TCP server speaking the program's broker protocol. It hands out IDs, names a
// repeater, pairs a supporter with a supported person and answers the connection report from
// its persistent records (SQLite, or PostgreSQL shared by several brokers). Used as the
// installed server (lumora-broker) and, in memory, by the tests and the local demo.
// One thread per connection, bounded by the limits per source address and overall, and a
// housekeeping thread that cleans up the records; the public methods may be called from any
// thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AddressLimits.h"
#include "ConnectionRecords.h"
#include "NotificationListener.h"
#include "core/crypto/Rsa.h"

namespace net {
class TcpClient;
}

namespace servers {

struct BrokerOptions {
    int port = 0;                    // 0: a free port chosen by the system
    std::string bindAddress = "127.0.0.1";
    std::string repeater = "127.0.0.1";  // the default repeater named to supporters
    std::string minVersion = "1.0";
    std::string keyOut;              // file for the public key (PKCS#1 PEM), optional
    // The private key (PKCS#1 PEM, mode 0600): read when the file exists, generated and
    // written there when it does not. Empty: a fresh key in memory for this run only.
    std::string keyFile;
    int keyBits = 1024;
    // The record database: a SQLite path, "sqlite:PATH", ":memory:" or "postgresql:CONNINFO".
    std::string database = ":memory:";
    bool logTraffic = false;         // log the (masked) lines as well as the events
    // When set, supported persons are handed this public key (hexadecimal text) instead of
    // the supporter's: for tests of a key that does not match.
    std::string substitutePubkey;
    LimitSettings limits;
    size_t maxLineLength = 16384;    // longer lines are refused and the connection closed
    int idleTimeoutMs = 0;           // a connection silent this long is closed; 0: never
    // A connection that has not given a valid session key this long after it was accepted is
    // closed; 0: never.
    int firstCommandTimeoutMs = 10000;
    int64_t idLifetimeSeconds = 86400;  // an ID older than this is gone; 0: IDs never expire
    // Live IDs one connection and one source address may hold; 0: no bound (the tests hand
    // out many IDs to 127.0.0.1; the installed server has bounds).
    int maxIdsPerConnection = 0;
    int maxIdsPerAddress = 0;
    // Sessions, events and deleted IDs older than this are removed; 0: kept for ever.
    int64_t recordRetentionSeconds = 90LL * 86400;
    int cleanupIntervalMs = 3600 * 1000;  // how often the records are cleaned up
    size_t reportRows = 1000;        // newest sessions in a report
};

// Settings that a running broker takes over on reload (SIGHUP).
struct BrokerReload {
    std::string repeater, minVersion;
    LimitSettings limits;
};

class Broker {
public:
    // Reads or generates the key pair, writes the public key, opens the records, binds and
    // starts listening. Throws util::Error when the port cannot be bound, the key or the
    // database cannot be read or written.
    explicit Broker(BrokerOptions options);
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    int port() const { return m_port; }
    std::string publicKeyPem() const;
    // Stops accepting, closes every connection and joins their threads. The records stay.
    void stop();
    void reload(const BrokerReload& settings);

    // The key file exists afterwards (generated with `bits` when missing) with mode 0600.
    // Returns true when it was generated. Throws util::Error.
    static bool ensureKeyFile(const std::string& path, int bits);

    // Observations for tests. Commands are counted by keyword for the known keywords only; every
    // unknown keyword adds to one shared count, which commandCount answers for any of them.
    int commandCount(const std::string& keyword) const;
    // The last command line with this known keyword, as received (clear text); empty when none.
    std::string lastCommand(const std::string& keyword) const;
    // Entries in the tables of command counts and last commands together.
    size_t commandTableSize() const;
    int connectionsAccepted() const { return m_accepted; }
    int connectionsRefused() const { return m_refused; }
    // The session keys received, oldest first; the newest kKeptSessionKeys only.
    std::vector<std::string> sessionKeys() const;
    static constexpr size_t kKeptSessionKeys = 64;
    std::vector<std::string> knownIds() const;  // live IDs (not deleted, not expired), sorted
    ConnectionRecords& records() { return *m_records; }
    // Sends a clear reply (scrambled with each connection's session key) or raw wire bytes to
    // every open connection that has exchanged a key.
    void pushReply(const std::string& clear);
    void pushRaw(const std::string& bytes);

private:
    struct Connection;

    void acceptLoop();
    // Cleans up the records now and then every cleanupIntervalMs, until the stop.
    void housekeepingLoop(std::stop_token stop);
    void cleanUpRecords();
    void serve(Connection& c);
    std::string allocateId(Connection& c, const std::string& keyword, const std::string& version,
                           const std::string& computer);
    std::string handle(Connection& c, const std::string& command);
    // False, after refusing the line, when the connection's address (or every address together)
    // has had too many wrong IDs to have another looked up.
    bool wrongIdsAllowed(Connection& c);
    // Counts a wrong-ID answer and returns `reply` once its growing delay has passed (sooner
    // at the broker's stop).
    std::string wrongId(Connection& c, const std::string& reply);
    void sendReply(Connection& c, const std::string& clear);
    void refuseLine(Connection& c, const std::string& reason, const std::string& text);
    std::string reportPayload();
    void pushToAll(std::function<void(Connection&)> send);
    // Sends the assignment to the supported person's link when this broker holds it (and it
    // is not `except`, the supporter's own link).
    void pushAssignment(const std::string& id, const std::string& host,
                        const std::string& supporterComputer, const std::string& pubkey,
                        const Connection* except);
    // Tells the supported person's link, when this broker holds it (and it is not `except`),
    // that the supporter started or stopped recording.
    void pushRecording(const std::string& id, bool on, const Connection* except);
    // Another broker on the shared database assigned a repeater (payload "origin;ID") or was
    // told of a recording ("origin;ID;recording").
    void onAssignmentNotified(const std::string& payload);

    BrokerOptions m_options;
    crypto::Rsa m_rsa;
    std::unique_ptr<ConnectionRecords> m_records;
    AddressLimits m_limits;
    int m_listenFd = -1;
    int m_port = 0;
    std::string m_instance;  // tells this broker's own notifications from the others'
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_refused{0};

    // Guarded by m_lock:
    mutable std::mutex m_lock;
    std::string m_repeater, m_minVersion;
    std::map<std::string, Connection*> m_partnerLinks;  // ID -> the supported person's link
    std::map<std::string, int> m_counts;                // known keywords, and "" for all the others
    std::map<std::string, std::string> m_lastCommands;  // known keywords only
    std::deque<std::string> m_sessionKeys;
    std::list<std::unique_ptr<Connection>> m_connections;
    std::list<std::jthread> m_pushers;

    // Set on a shared (PostgreSQL) database; stopped before the connections go.
    std::unique_ptr<NotificationListener> m_listener;

    std::mutex m_housekeepingLock;  // with m_housekeepingWake: the wait between clean-ups
    std::condition_variable_any m_housekeepingWake;
    std::jthread m_housekeepingThread;
    std::jthread m_acceptThread;  // declared last: joined first
};

}  // namespace servers
