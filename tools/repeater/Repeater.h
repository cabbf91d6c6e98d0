// The repeater: a TCP server that pairs a viewer with a screen-sharing server by a numeric ID and
// relays the bytes between them, as UltraVNC-style "mode II" repeaters do. Used as the installed
// server (lumora-repeater) and by the tests and the local demo. One thread serves every
// connection through poll(); the public methods may be called from any thread.
//
// A viewer receives "RFB 000.000\n" on connecting and then sends a 250-byte block: "ID:" and
// decimal digits, NUL-padded (bytes after the first NUL are not inspected). A server sends the
// same block at once and receives nothing first. Equal IDs (compared as text) pair one viewer
// with one server. A second viewer or server for an ID that is already waiting is refused and
// closed; the one waiting keeps its place. One arriving with the ID of a live pair is refused
// and closed at once, so no two pairs ever share an ID. A pair that would exceed the session
// bound is refused the same way. A side that ends its stream has its last bytes delivered and
// its end passed on as a shutdown of the other socket; the pair is closed when both directions
// have ended, or at once when either socket fails, or when neither side has sent a byte for
// the idle time-out. Limits per source address bound the connections waiting and the pairs
// relayed. When the repeater shares the broker's record database, it records each pair as it
// is made (ConnectionRecords::sessionPaired, which the broker reads to answer that a partner
// is busy) and each session's byte counts at its end (sessionEnded). Those writes go through
// a RecordWriter, so the relay thread never waits on the database. With the records it also
// pairs only IDs that the broker assigned to this repeater (by one of its names), each
// assignment once (ConnectionRecords::pairable, read on a connection of its own); any other
// viewer or server is refused and closed at once.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace servers {

class ConnectionRecords;
class RecordWriter;

struct RepeaterOptions {
    int viewerPort = 0;  // 0: a free port chosen by the system
    int serverPort = 0;  // 0: a free port chosen by the system
    std::string bindAddress = "127.0.0.1";
    int pairTimeoutMs = 60000;   // an unpaired connection is closed this long after connecting
    int blockTimeoutMs = 10000;  // a connection whose ID block is not complete by then is closed
    int maxSessions = 32;        // pairs relayed at once
    int maxWaiting = 64;         // connections accepted and not yet paired; more are closed
    int maxWaitingPerAddress = 64;  // the same, from one source address
    int maxPairsPerAddress = 32;    // sessions one source address takes part in
    int idleTimeoutMs = 0;       // a pair silent both ways this long is closed; 0: never
    // The broker's record database (see openDatabase); empty: pairs and byte counts are only
    // logged.
    std::string database;
    // The host names and addresses supporters are given for this repeater: with the records,
    // only IDs assigned to one of them are paired. Empty: an assignment to any repeater counts.
    std::vector<std::string> names;
    bool logEvents = false;      // log the events (connections, pairs, ends)
};

class Repeater {
public:
    // Binds and listens on both ports and starts the relay thread. Throws util::Error when an
    // address is invalid or a port cannot be bound.
    explicit Repeater(RepeaterOptions options);
    ~Repeater();
    Repeater(const Repeater&) = delete;
    Repeater& operator=(const Repeater&) = delete;

    int viewerPort() const { return m_viewerPort; }
    int serverPort() const { return m_serverPort; }
    // Closes every connection and both listening sockets and joins the relay thread.
    void stop();

    // Observations for tests.
    int pairsMade() const { return m_pairsMade; }
    int activeSessions() const { return m_activeSessions; }
    int waitingConnections() const { return m_waiting; }  // valid ID received, no partner yet
    int refusedConnections() const { return m_refused; }

private:
    using Clock = std::chrono::steady_clock;

    // Owns a file descriptor and closes it on destruction.
    class Fd {
    public:
        explicit Fd(int fd = -1) : m_fd(fd) {}
        ~Fd();
        Fd(Fd&& other) noexcept;
        Fd& operator=(Fd&& other) noexcept;
        int get() const { return m_fd; }

    private:
        int m_fd;
    };

    enum class Role { Viewer, Server };
    struct Link;

    void run();
    void acceptAll(const Fd& listener, Role role);
    void readIdBlock(Link& link);
    void readWhileWaiting(Link& link);
    void place(Link& link, const std::string& id);
    // With the records: whether the link's ID may be paired here (see the class comment); notes
    // the assignment it came for.
    bool assignedHere(Link& link);
    // An assignment paired here: the records may not show it yet while the writer waits.
    static std::string spentKey(const std::string& id, int64_t assignment);
    void markSpent(const std::string& key);
    void pair(Link& viewer, Link& server);
    void service(Link& a);
    void drop(Link& link, const std::string& reason);
    // byRepeater: the repeater ends it itself (idle time-out, stop), not one of the sides.
    void endSession(Link& a, const std::string& reason, bool byRepeater = false);
    void expireUnpaired(Clock::time_point now);
    Clock::time_point deadlineOf(const Link& link) const;
    int unpairedCount() const;
    int unpairedFrom(const std::string& address) const;
    void log(const std::string& text) const;

    RepeaterOptions m_options;
    Fd m_viewerListener;
    Fd m_serverListener;
    Fd m_wakeRead;  // a pipe that stop() writes to, so the relay thread leaves poll()
    Fd m_wakeWrite;
    int m_viewerPort = 0;
    int m_serverPort = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_pairsMade{0};
    std::atomic<int> m_activeSessions{0};
    std::atomic<int> m_waiting{0};
    std::atomic<int> m_refused{0};
    std::unique_ptr<RecordWriter> m_records;  // null without a database
    std::unique_ptr<ConnectionRecords> m_reader;  // the relay thread's reads; null without one
    std::string m_recordName;  // how the records name this repeater: host and viewer port

    // Used by the relay thread only (and by the destructor after it has been joined):
    std::list<std::unique_ptr<Link>> m_links;
    std::map<std::string, Link*> m_waitingViewers;  // by ID; the links are in m_links
    std::map<std::string, Link*> m_waitingServers;
    std::set<std::string> m_pairedIds;            // the IDs of the live pairs
    // With the records: the assignments (ID and session number) paired lately, newest last,
    // which the records may not show yet while the writer waits on the database.
    std::set<std::string> m_spentIds;
    std::deque<std::string> m_spentOrder;
    std::map<std::string, int> m_pairsByAddress;  // sessions each source address is part of
    Clock::time_point m_acceptPausedUntil{};  // set when accept() fails, e.g. out of descriptors

    std::jthread m_thread;  // declared last: joined first
};

}  // namespace servers
