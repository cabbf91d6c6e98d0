/*
 * Runs a small broker over TCP that keeps its users, sessions and counters in memory. The
 * constructor prepares the key pair, listens and starts the accept thread, which gives each
 * admitted connection a serving thread. There serve() unscrambles a line, handle() updates the
 * shared tables and works out the reply, and sendReply() scrambles it for the way back. m_lock
 * guards the tables and the connection list, a connection's writeLock its session key and replies;
 * code that needs both takes m_lock first. Threads are joined in stop() without m_lock, because
 * they take it themselves.
 */
#include "DevBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>

#include "core/broker/BrokerLink.h"
#include "core/broker/Scrambler.h"
#include "core/broker/ReportTable.h"
#include "core/net/TcpClient.h"
#include "core/util/Clock.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "core/util/Strings.h"

namespace devtools {

// Serving threads, user entries and pushers refer to a connection by address, so it lives behind a
// unique_ptr and never moves. The thread is declared last and is therefore destroyed, and joined,
// before the members it uses.
struct DevBroker::Connection {
    net::TcpClient client;
    std::mutex writeLock;
    std::string ckey;  // guarded by writeLock once the serving thread has set it
    std::atomic<bool> done{false};
    std::jthread thread;
};

namespace {

// Upper bound for one received line, 1048576 bytes; set on the client before its thread starts.
constexpr size_t kMaxCommandLength = 1 << 20;
constexpr size_t kSplitLength = 1000;

// The broker keeps its clock in UTC+2, the zone its reports are written in.
double brokerNow() {
    // Local time is taken back to UTC and then moved on two hours. On a machine at UTC+1, 14:00
    // local becomes 13:00 UTC and is reported as 15:00.
    util::SystemClock clock;
    const double local = clock.nowDateTime();
    return local - util::utcOffsetHours() * util::kOneHour + 2 * util::kOneHour;
}

std::string stamp(double dt) { return util::formatDate(dt) + " " + util::formatTime(dt); }

}  // namespace

DevBroker::DevBroker(DevBrokerOptions options) : m_options(std::move(options)) {
    m_rsa.keyBits = 1024;
    // An existing key file is reused, so a public key given out earlier still matches after a
    // restart. Otherwise a new pair is made, and without a file name it lasts for this run only.
    if (!m_options.privateKeyFile.empty() && std::filesystem::exists(m_options.privateKeyFile)) {
        m_rsa.loadPrivateKeyFile(m_options.privateKeyFile);
    } else {
        m_rsa.generateKeys();
        if (!m_options.privateKeyFile.empty()) m_rsa.saveKeyPair("", m_options.privateKeyFile);
    }
    if (!m_options.keyOut.empty()) m_rsa.saveKeyPair(m_options.keyOut, "");

    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones, so it decides the address
    // family.
    const bool v6 = m_options.bindAddress.find(':') != std::string::npos;
    m_listenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) throw util::Error("Cannot create the listening socket");
    const int yes = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(m_options.port));
        inet_pton(AF_INET6, m_options.bindAddress.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(m_options.port));
        inet_pton(AF_INET, m_options.bindAddress.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    // The destructor does not run when a constructor throws, so the socket has to be closed here
    // before the error leaves.
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(m_listenFd, 16) != 0) {
        ::close(m_listenFd);
        throw util::Error("Cannot listen on " + m_options.bindAddress + " port " +
                          std::to_string(m_options.port));
    }
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the socket because a requested port of 0 lets the system choose one; m_port
    // then holds the real number.
    m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // Started last, since the loop uses the listening socket and the options straight away.
    m_acceptThread = std::jthread([this] { acceptLoop(); });
}

DevBroker::~DevBroker() { stop(); }

void DevBroker::stop() {
    // The exchange lets the first caller do the work; a later call, such as the destructor's after
    // an explicit stop(), returns at once.
    if (m_stopping.exchange(true)) return;
    // The accept thread goes first, so no connection can be added after the list is emptied below.
    // It wakes from poll at least every 100 ms to see the flag.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::scoped_lock guard(m_lock);
        // With the list moved out, a pusher that starts late finds nothing to send to, and the
        // serving threads can still take m_lock for their final steps while they are joined.
        connections.swap(m_connections);
    }
    for (auto& c : connections) c->client.close();
    std::list<std::jthread> pushers;
    {
        // Released again before the join: a pusher needs m_lock to run, so joining it under the
        // lock would deadlock.
        std::scoped_lock guard(m_lock);
        pushers.swap(m_pushers);
    }
    pushers.clear();  // joins them
    for (auto& c : connections)
        if (c->thread.joinable()) c->thread.join();
    ::close(m_listenFd);
}

std::string DevBroker::publicKeyPem() const {
    return std::string(m_rsa.publicKeyPem.begin(), m_rsa.publicKeyPem.end());
}

void DevBroker::log(const std::string& text) const {
    if (m_options.logTraffic) std::fprintf(stderr, "lumora-dev-broker: %s\n", text.c_str());
}

void DevBroker::acceptLoop() {
    while (!m_stopping) {
        pollfd p{m_listenFd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::scoped_lock guard(m_lock);
        // Forget finished connections so the bound applies to live ones only.
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            // Joining under m_lock cannot deadlock, because a serving thread sets done as its last
            // step, after it has let go of m_lock. Finished connections stay in the list until the
            // next one arrives.
            if ((*it)->done) {
                (*it)->thread.join();
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
        if (static_cast<int>(m_connections.size()) >= m_options.maxConnections) {
            ::close(fd);
            log("connection refused: too many connections");
            continue;
        }
        ++m_accepted;
        auto c = std::make_unique<Connection>();
        c->client.adopt(fd);
        c->client.setMaxLineLength(kMaxCommandLength);
        // The reference stays valid after the move, as only the unique_ptr changes hands. m_lock
        // is held until the thread member is assigned, so nobody who takes the lock sees a
        // connection without its thread.
        Connection& ref = *c;
        m_connections.push_back(std::move(c));
        ref.thread = std::jthread([this, &ref] {
            try {
                serve(ref);
            } catch (const std::exception& e) {
                log(std::string("connection ended: ") + e.what());
            }
            {
                // User entries outlive their connection. Clearing their links under m_lock, before
                // done is set, keeps handle() from pushing to a connection that is about to be
                // destroyed.
                std::scoped_lock g(m_lock);
                for (auto& [id, user] : m_users)
                    if (user.link == &ref) user.link = nullptr;
            }
            ref.client.close();
            ref.done = true;
        });
    }
}

void DevBroker::serve(Connection& c) {
    c.client.writeLine("Welcome");
    while (!m_stopping) {
        // The read gives up after a short wait so that m_stopping is looked at regularly. No line
        // therefore means either silence or a closed connection, and connected() tells them apart.
        const auto line = c.client.readLine(200);
        if (!line) {
            if (!c.client.connected()) return;
            continue;
        }
        // Copied under the lock and read anew for each line, so a key set by SESSION_KEY applies
        // from the following line on.
        std::string key;
        {
            std::scoped_lock g(c.writeLock);
            key = c.ckey;
        }
        const std::string clear = broker::scrambleText("D", key, *line, false, true);
        // The command begins after a two-byte mark, and whatever precedes it is discarded. A
        // missing mark is taken as a sign of a wrong key or damaged text: the line is dropped, but
        // the connection stays open.
        const size_t mark = clear.find("\xC2\xA4");
        if (clear.empty() || mark == std::string::npos) {
            log("dropped a line that does not unscramble");
            continue;
        }
        const std::string command = clear.substr(mark + 2);
        log("<- " + broker::BrokerLink::maskSecrets(command));
        const std::string reply = handle(c, command);
        if (!reply.empty()) sendReply(c, reply);
    }
}

void DevBroker::sendReply(Connection& c, const std::string& clear) {
    // Held until the last part is written, so a push from another thread cannot land between the
    // parts of a split reply.
    std::scoped_lock g(c.writeLock);
    log("-> " + clear.substr(0, 200));
    const std::string wire = broker::scrambleText("E", c.ckey, clear, false, true);
    if (wire.size() <= kSplitLength) {
        c.client.writeLine(wire);
        return;
    }
    // Long replies travel as lines joined by stars: "part*", "*part*", ..., "*part".
    for (size_t pos = 0; pos < wire.size(); pos += kSplitLength) {
        // A wire text of 2500 bytes gives parts of 1000, 1000 and 500 bytes, sent with the stars
        // as 1001, 1002 and 501. One of exactly 2000 gives two lines, the second without a
        // trailing star.
        std::string part = wire.substr(pos, kSplitLength);
        if (pos > 0) part = "*" + part;
        if (pos + kSplitLength < wire.size()) part += "*";
        c.client.writeLine(part);
    }
}

// Draws nine-digit numbers until one is not in use. The caller must hold m_lock, since m_users is
// searched.
std::string DevBroker::newId() {
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(100000000, 999999999);
    for (;;) {
        std::string id = std::to_string(pick(generator));
        if (!m_users.count(id)) return id;
    }
}

// Returns the clear reply, or an empty string when nothing is to be sent. Counting comes before
// the keyword is examined, so unknown commands are recorded too. m_lock stays held through the
// branches except for SESSION_KEY.
std::string DevBroker::handle(Connection& c, const std::string& command) {
    auto field = [&](int n) { return broker::getField(command, "E", ";", n); };
    const std::string keyword = field(1);
    std::unique_lock guard(m_lock);
    ++m_counts[keyword];
    m_lastCommands[keyword] = command;

    if (keyword == "SESSION_KEY") {
        // Decryption needs none of the shared tables, so other connections need not wait for it.
        // Letting go of m_lock also means that writeLock and m_lock are taken one after the other
        // here, never together.
        guard.unlock();
        const std::string key = m_rsa.decryptString(field(2));
        {
            std::scoped_lock g(c.writeLock);
            c.ckey = key;
        }
        std::scoped_lock g(m_lock);
        m_sessionKeys.push_back(key);
        return {};
    }
    if (keyword == "LUMORA_USER_CONNECT_REQ" || keyword == "LUMORA_ADMIN_CONNECT_REQ") {
        const std::string version = field(2);
        if (!broker::versionAtLeast(version, m_options.minVersion))
            return keyword + ";NOT_GOOD_VERSION";
        if (keyword == "LUMORA_ADMIN_CONNECT_REQ")
            return keyword + ";OK;" + m_options.repeater + ";" + stamp(brokerNow());
        const std::string id = newId();
        // The supported person starts without repeater or key, linked to this connection; the
        // supporter's request above creates no entry.
        m_users[id] = UserEntry{version, "", "", &c};
        return keyword + ";OK;" + id;
    }
    if (keyword == "LUMORA_USER_REPEATER_REQ") {
        auto it = m_users.find(field(2));
        if (it == m_users.end()) return keyword + ";";
        // The link follows the connection that asked last, so a person who reconnects gets later
        // pushes there. An unknown ID and one without a repeater yield the same bare reply.
        it->second.link = &c;
        if (it->second.repeater.empty()) return keyword + ";";
        return keyword + ";" + it->second.repeater + ";;" + it->second.pubkey;
    }
    if (keyword == "LUMORA_ADMIN_REPEATER_SET") {
        auto it = m_users.find(field(2));
        if (it == m_users.end()) return keyword + ";ID_BAD";
        UserEntry& user = it->second;
        user.repeater = field(3);
        user.pubkey = m_options.substitutePubkey.empty() ? field(7) : m_options.substitutePubkey;
        const double now = brokerNow();
        // Each successful call adds a session, even when the same ID is set again.
        m_sessions.push_back(Session{it->first, user.repeater, field(5), util::formatDate(now),
                                     util::formatTime(now), stamp(now), !user.pubkey.empty(),
                                     false});
        // A supported person whose link is up hears of it at once, without waiting for a poll.
        Connection* partner = user.link;
        const std::string push = "LUMORA_USER_REPEATER_REQ;" + user.repeater + ";;" + user.pubkey;
        const std::string version = user.version;
        // m_lock is still held, so the partner cannot be removed from the list during the send. A
        // failed push is merely logged: the supporter still gets ID_OK, and the stored values can
        // be fetched by a poll.
        if (partner != nullptr && partner != &c && !partner->done) {
            try {
                sendReply(*partner, push);
            } catch (const std::exception& e) {
                log(std::string("push failed: ") + e.what());
            }
        }
        return keyword + ";ID_OK;" + version;
    }
    if (keyword == "LUMORA_ID_DEL") {
        const std::string id = field(2);
        m_users.erase(id);
        // Sessions are marked, not removed, so the report still shows them after the ID is gone.
        for (Session& s : m_sessions)
            if (s.partnerId == id) s.ended = true;
        return {};
    }
    if (keyword == "GET_REPORT") {
        if (field(4) != "lumora_conn_log") return "GET_REPORT;NO;unknown report " + field(4);
        return "GET_REPORT;OK;" + reportPayload();
    }
    return {};
}

// The caller holds m_lock. Each row must supply its values in the order of the columns, ten in
// all.
std::string DevBroker::reportPayload() {
    const std::vector<std::string> columns = {
        "Partner_ID;Partner ID;C;9",       "Repeater;Repeater;C;100",
        "Start_Date;Start date;C;10",      "Start_Time(CET);Start time;C;8",
        "Reg_Time;Registered;C;19",        "Sessions;Sessions of the partner;I;0",
        "Share;Share of all sessions;F;0", "Encrypted;Encrypted;B;0",
        "Ended;Ended;B;0",                 "Note;Note;M;0",
    };
    std::map<std::string, int> perPartner;
    for (const Session& s : m_sessions) ++perPartner[s.partnerId];
    std::vector<std::string> rows;
    for (const Session& s : m_sessions) {
        // With four sessions, three of them for one partner, that partner's rows show 0.75,
        // written as 0,75. An empty session list skips the loop, so there is no division by zero.
        const double share = static_cast<double>(perPartner[s.partnerId]) / m_sessions.size();
        char shareText[32];
        std::snprintf(shareText, sizeof shareText, "%.2f", share);
        std::string shareComma = shareText;
        for (char& ch : shareComma)
            if (ch == '.') ch = ',';
        // The note column stays empty (a null value) for sessions that are still open.
        rows.push_back(s.partnerId + ";" + s.repeater + ";" + s.startDate + ";" + s.startTime +
                       ";" + s.regTime + ";" + std::to_string(perPartner[s.partnerId]) + ";" +
                       shareComma + ";" + (s.encrypted ? "True" : "False") + ";" +
                       (s.ended ? "True" : "False") + ";" +
                       (s.ended ? "closed by the supporter" : ""));
    }
    return broker::buildReportPayload(columns, rows);
}

int DevBroker::commandCount(const std::string& keyword) const {
    std::scoped_lock guard(m_lock);
    // Looked up with find, because operator[] would insert an entry and cannot be used on a const
    // map.
    auto it = m_counts.find(keyword);
    return it == m_counts.end() ? 0 : it->second;
}

std::string DevBroker::lastCommand(const std::string& keyword) const {
    std::scoped_lock guard(m_lock);
    auto it = m_lastCommands.find(keyword);
    return it == m_lastCommands.end() ? std::string() : it->second;
}

std::vector<std::string> DevBroker::sessionKeys() const {
    std::scoped_lock guard(m_lock);
    return m_sessionKeys;
}

std::vector<std::string> DevBroker::knownIds() const {
    std::scoped_lock guard(m_lock);
    std::vector<std::string> ids;
    // An ID stays listed when its connection drops; LUMORA_ID_DEL is what removes it.
    for (const auto& [id, user] : m_users) ids.push_back(id);
    return ids;
}

void DevBroker::pushReply(const std::string& clear) {
    // The text is captured by value because the sending thread may run after the caller's string
    // is gone.
    pushToAll([this, clear](Connection& c) { sendReply(c, clear); });
}

void DevBroker::pushRaw(const std::string& bytes) {
    pushToAll([bytes](Connection& c) {
        // Bypasses scrambling and splitting, but still takes writeLock so the bytes do not fall
        // inside a reply in progress.
        std::scoped_lock g(c.writeLock);
        c.client.write(bytes);
    });
}

void DevBroker::pushToAll(std::function<void(Connection&)> send) {
    // Written from a thread of its own: a test that pushes a large line is also the reader.
    std::scoped_lock guard(m_lock);
    m_pushers.emplace_back([this, send = std::move(send)] {
        // Waits until pushToAll() has returned and released m_lock, then keeps the connections
        // from being erased during the sends. Commands and new connections wait meanwhile. One
        // failing connection does not stop the rest from being served.
        std::scoped_lock g(m_lock);
        for (auto& c : m_connections) {
            if (c->done) continue;
            try {
                send(*c);
            } catch (const std::exception& e) {
                log(std::string("push failed: ") + e.what());
            }
        }
    });
}

}  // namespace devtools
