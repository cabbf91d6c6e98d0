#include "Broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

#include "ServerLog.h"
#include "core/broker/BrokerLink.h"
#include "core/broker/ReportTable.h"
#include "core/broker/Scrambler.h"
#include "core/broker/SessionEnder.h"
#include "core/net/TcpClient.h"
#include "core/util/Clock.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "core/util/Strings.h"

namespace servers {

struct Broker::Connection {
    net::TcpClient client;
    std::string address;  // the peer's address without port, for the limits and the records
    std::mutex writeLock;
    std::string ckey;  // guarded by writeLock once the serving thread has set it
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point lastRefusal{};
    // IDs handed out on this connection while MaxIdsPerConnection bounds them; own thread only.
    std::vector<std::string> ids;
    // Declared last to be destroyed first: its destructor joins, so the thread ends before the
    // members it uses are gone.
    std::jthread thread;
};

namespace {

constexpr size_t kSplitLength = 1000;
// The channel on which brokers sharing one database announce a repeater assignment.
constexpr const char* kAssignmentChannel = "lumora_repeater_set";

std::string now() { return recordTime(); }

// The commands handle() knows; each has its own count, all others share one.
constexpr const char* kKnownKeywords[] = {
    "SESSION_KEY",
    "LUMORA_USER_CONNECT_REQ",
    "LUMORA_ADMIN_CONNECT_REQ",
    "LUMORA_USER_REPEATER_REQ",
    "LUMORA_ADMIN_REPEATER_SET",
    "LUMORA_ID_DEL",
    "GET_REPORT",
    "LUMORA_ADMIN_RECORDING",
    "LUMORA_USER_SESSION_END",
    "LUMORA_ADMIN_SESSION_END",
};

bool isKnownKeyword(const std::string& keyword) {
    return std::any_of(std::begin(kKnownKeywords), std::end(kKnownKeywords),
                       [&](const char* known) { return keyword == known; });
}

bool isId(const std::string& text) {
    return text.size() == 9 && std::all_of(text.begin(), text.end(),
                                           [](char ch) { return ch >= '0' && ch <= '9'; });
}

bool isHex(const std::string& text) {
    // An empty text passes, so a repeater request may come without a public key.
    return std::all_of(text.begin(), text.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || (ch >= 'a' && ch <= 'f');
    });
}

bool isSessionKey(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= 'a' && ch <= 'z');
           });
}

// A repeater host as the broker passes it on: bounded, one line of printable text. Its meaning
// is the programs' to check (the supported edition refuses a host unfit for its launch script);
// here it is only data.
bool isHostText(const std::string& text) {
    // The cast lets UTF-8 bytes from 0x80 up pass, which a signed char would turn into negative
    // numbers and refuse. Line breaks and TAB fall below 0x20 and are refused.
    return !text.empty() && text.size() <= 255 &&
           std::all_of(text.begin(), text.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F; });
}

std::string peerAddress(const sockaddr_storage& addr) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (addr.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text,
                    sizeof text);
    else
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text,
                    sizeof text);
    return text;
}

// The PKCS#1 PEM of the public half of a key pair.
std::vector<uint8_t> publicPemOf(EVP_PKEY* key) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
                                                          "PEM", "type-specific", nullptr);
    // A null pointer makes the encoder allocate the buffer; it is copied into the vector and then
    // given back with OPENSSL_free.
    unsigned char* data = nullptr;
    size_t length = 0;
    const bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &length) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok) throw util::Error("Cannot encode the broker's public key");
    std::vector<uint8_t> pem(data, data + length);
    OPENSSL_free(data);
    return pem;
}

}  // namespace

// Answers true only when a new key pair was written; an existing file is kept, whatever its key
// size.
bool Broker::ensureKeyFile(const std::string& path, int bits) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // 077 covers every group and other permission: 0640 & 077 is 040, so such a file is
        // tightened to 0600.
        if ((st.st_mode & 077) != 0) {
            // A key others can read is tightened, not used as it is.
            if (::chmod(path.c_str(), 0600) != 0)
                throw util::Error("The broker key " + path + " is readable by others and its "
                                  "mode cannot be set to 0600");
            serverLog(LogPriority::Warning, "broker key was readable by others; mode set to 0600",
                      {{"KEY_FILE", path}});
        }
        return false;
    }
    crypto::Rsa rsa;
    rsa.keyBits = bits;
    rsa.generateKeys();
    rsa.saveKeyPair(path + ".pub", path);  // both 0600; the public half is no secret
    ::chmod((path + ".pub").c_str(), 0644);
    serverLog(LogPriority::Notice, "broker key generated",
              {{"KEY_FILE", path}, {"KEY_BITS", std::to_string(bits)}});
    return true;
}

Broker::Broker(BrokerOptions options)
    : m_options(std::move(options)), m_limits(m_options.limits) {
    m_repeater = m_options.repeater;
    m_minVersion = m_options.minVersion;
    if (m_options.keyFile.empty()) {
        m_rsa.keyBits = m_options.keyBits;
        m_rsa.generateKeys();
    } else {
        ensureKeyFile(m_options.keyFile, m_options.keyBits);
        m_rsa.loadPrivateKeyFile(m_options.keyFile);
        m_rsa.loadPublicKeyPem(publicPemOf(m_rsa.privateKey.get()));
    }
    if (!m_options.keyOut.empty()) m_rsa.saveKeyPair(m_options.keyOut, "");
    m_records = std::make_unique<ConnectionRecords>(m_options.database);
    m_records->setIdLifetime(m_options.idLifetimeSeconds);
    cleanUpRecords();
    if (m_records->shared()) {
        // The supported person's link may be held by another broker on the same database;
        // each broker hears the assignments and tells the links it holds.
        std::random_device random;
        m_instance = std::to_string(random()) + std::to_string(random());
        m_listener = std::make_unique<NotificationListener>(
            m_options.database, kAssignmentChannel,
            [this](const std::string& payload) { onAssignmentNotified(payload); });
    }

    const bool v6 = m_options.bindAddress.find(':') != std::string::npos;
    m_listenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) throw util::Error("Cannot create the listening socket");
    const int yes = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool valid = false;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(m_options.port));
        valid = inet_pton(AF_INET6, m_options.bindAddress.c_str(), &a->sin6_addr) == 1;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(m_options.port));
        valid = inet_pton(AF_INET, m_options.bindAddress.c_str(), &a->sin_addr) == 1;
        len = sizeof *a;
    }
    if (!valid || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(m_listenFd, 512) != 0) {
        ::close(m_listenFd);
        throw util::Error("Cannot listen on " + m_options.bindAddress + " port " +
                          std::to_string(m_options.port));
    }
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    m_housekeepingThread =
        std::jthread([this](std::stop_token stop) { housekeepingLoop(std::move(stop)); });
    m_acceptThread = std::jthread([this] { acceptLoop(); });
}

Broker::~Broker() { stop(); }

void Broker::stop() {
    if (m_stopping.exchange(true)) return;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    m_housekeepingThread.request_stop();
    if (m_housekeepingThread.joinable()) m_housekeepingThread.join();
    m_listener.reset();
    std::list<std::unique_ptr<Connection>> connections;
    {
        std::scoped_lock guard(m_lock);
        connections.swap(m_connections);
    }
    for (auto& c : connections) c->client.close();
    std::list<std::jthread> pushers;
    {
        std::scoped_lock guard(m_lock);
        pushers.swap(m_pushers);
    }
    pushers.clear();  // joins them
    for (auto& c : connections)
        if (c->thread.joinable()) c->thread.join();
    ::close(m_listenFd);
}

void Broker::reload(const BrokerReload& settings) {
    // handle() copies both values under the same lock, so a command sees either the old pair or
    // the new one, and open connections go on.
    std::scoped_lock guard(m_lock);
    m_repeater = settings.repeater;
    m_minVersion = settings.minVersion;
    m_limits.update(settings.limits);
}

void Broker::cleanUpRecords() {
    try {
        const int64_t changed = m_records->cleanUp(m_options.recordRetentionSeconds, now());
        if (changed > 0)
            serverLog(LogPriority::Info, "records cleaned up",
                      {{"EVENT", "cleanup"}, {"ROWS", std::to_string(changed)}});
    } catch (const std::exception& e) {
        serverLog(LogPriority::Error, std::string("records: ") + e.what());
    }
}

void Broker::housekeepingLoop(std::stop_token stop) {
    const auto interval = std::chrono::milliseconds(std::max(1, m_options.cleanupIntervalMs));
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(m_housekeepingLock);
            // Woken early only by the stop.
            m_housekeepingWake.wait_for(lock, stop, interval, [] { return false; });
        }
        if (stop.stop_requested()) return;
        cleanUpRecords();
    }
}

std::string Broker::publicKeyPem() const {
    return std::string(m_rsa.publicKeyPem.begin(), m_rsa.publicKeyPem.end());
}

void Broker::acceptLoop() {
    while (!m_stopping) {
        pollfd p{m_listenFd, POLLIN, 0};
        // The wait is at most 100 ms, so that m_stopping is noticed even when nobody connects.
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd =
            ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // When descriptors or memory run out the connection stays in the queue and poll would
            // report it again at once; the pause keeps the loop from spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
                serverLog(LogPriority::Warning, std::string("accept failed: ") + std::strerror(errno));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            continue;
        }
        const std::string address = peerAddress(addr);
        {
            // Forget finished connections so the bounds apply to live ones only.
            std::scoped_lock guard(m_lock);
            for (auto it = m_connections.begin(); it != m_connections.end();) {
                // Joining under m_lock cannot deadlock: a thread sets done after it has let go of
                // that lock for the last time.
                if ((*it)->done) {
                    (*it)->thread.join();
                    it = m_connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // An admission is paired with release() at the end of the serving thread; the refusal path
        // below does not call it.
        const AddressLimits::Admission admission = m_limits.admit(address);
        if (admission != AddressLimits::Admission::Admitted) {
            // Said in clear before closing: the program's probe takes anything but "Welcome"
            // as a broker that cannot serve it and tries the next one.
            const bool mine = admission == AddressLimits::Admission::TooManyFromAddress;
            const std::string text =
                mine ? "Busy: too many connections from your address; try again later."
                     : "Busy: the broker is at its connection limit; try again later.";
            // Counted before the client can read the reply, so the count never lags behind it.
            ++m_refused;
            // MSG_DONTWAIT keeps a slow peer from holding up the accept thread, and MSG_NOSIGNAL
            // turns a write to a closed socket into an error instead of SIGPIPE. The 2 counts the
            // CR and LF.
            [[maybe_unused]] const ssize_t sent =
                ::send(fd, (text + "\r\n").data(), text.size() + 2, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            serverLog(LogPriority::Warning, "connection refused",
                      {{"EVENT", "refused"}, {"ADDRESS", address},
                       {"REASON", mine ? "connections per address" : "connections overall"}});
            continue;
        }
        ++m_accepted;
        auto c = std::make_unique<Connection>();
        c->client.adopt(fd);
        c->client.setMaxLineLength(m_options.maxLineLength);
        c->address = address;
        Connection& ref = *c;
        // Held until ref.thread is assigned: the new thread needs m_lock before it can set done,
        // so it cannot be joined or deleted half set up.
        std::scoped_lock guard(m_lock);
        m_connections.push_back(std::move(c));
        ref.thread = std::jthread([this, &ref] {
            try {
                serve(ref);
            } catch (const util::Error& e) {
                // A peer that went away is ordinary; anything else (the records) is not.
                if (e.kind() != util::ErrorKind::ConnectionLost)
                    serverLog(LogPriority::Error, std::string("connection ended: ") + e.what(),
                              {{"ADDRESS", ref.address}});
                else if (m_options.logTraffic)
                    serverLog(LogPriority::Debug, std::string("connection ended: ") + e.what(),
                              {{"ADDRESS", ref.address}});
            } catch (const std::exception& e) {
                serverLog(LogPriority::Error, std::string("connection ended: ") + e.what(),
                          {{"ADDRESS", ref.address}});
            }
            {
                // The links go before done is set, so that a push never finds a pointer to a
                // deleted connection.
                std::scoped_lock g(m_lock);
                for (auto it = m_partnerLinks.begin(); it != m_partnerLinks.end();)
                    it = it->second == &ref ? m_partnerLinks.erase(it) : std::next(it);
            }
            ref.client.close();
            m_limits.release(ref.address);
            // Nothing in this thread may touch ref after this line.
            ref.done = true;
        });
    }
}

void Broker::serve(Connection& c) {
    c.client.writeLine("Welcome");
    const auto accepted = std::chrono::steady_clock::now();
    auto lastLine = accepted;
    bool keyed = false;  // a valid session key has been received
    while (!m_stopping) {
        std::optional<std::string> line;
        try {
            line = c.client.readLine(200);
        } catch (const util::Error& e) {
            if (e.kind() == util::ErrorKind::ConnectionLost) throw;
            // Longer than the limit: the rest of the line cannot be framed, so the connection
            // ends after the reply.
            refuseLine(c, "LINE_TOO_LONG",
                       "The line is longer than " + std::to_string(m_options.maxLineLength) +
                           " characters; the connection is closed.");
            return;
        }
        const auto t = std::chrono::steady_clock::now();
        if (!keyed) {
            std::scoped_lock g(c.writeLock);
            keyed = !c.ckey.empty();
        }
        // A stranger that never gives a key holds a thread and a place of its address: it gets
        // seconds, not the idle time-out, and lines of garbage do not extend them.
        if (!keyed && m_options.firstCommandTimeoutMs > 0 &&
            t - accepted > std::chrono::milliseconds(m_options.firstCommandTimeoutMs)) {
            serverLog(LogPriority::Info, "no session key in time; connection closed",
                      {{"EVENT", "first_command_timeout"}, {"ADDRESS", c.address}});
            return;
        }
        if (!line) {
            if (!c.client.connected()) return;
            if (m_options.idleTimeoutMs > 0 &&
                t - lastLine > std::chrono::milliseconds(m_options.idleTimeoutMs)) {
                serverLog(LogPriority::Info, "idle connection closed",
                          {{"EVENT", "idle"}, {"ADDRESS", c.address}});
                return;
            }
            continue;
        }
        lastLine = t;
        if (!m_limits.takeLine(c.address)) {
            refuseLine(c, "TOO_MANY_LINES",
                       "Too many lines per second from your address; this line was not read.");
            // Reading on at the allowed pace leaves the excess in the sender's socket.
            const double rate = std::max(1.0, m_limits.settings().linesPerSecondPerAddress);
            std::this_thread::sleep_for(std::chrono::microseconds(
                static_cast<int64_t>(1e6 / rate)));
            continue;
        }
        std::string key;
        {
            std::scoped_lock g(c.writeLock);
            key = c.ckey;
        }
        const std::string clear = broker::scrambleText("D", key, *line, false, true);
        const size_t mark = clear.find("\xC2\xA4");
        if (clear.empty() || mark == std::string::npos) {
            refuseLine(c, "UNREADABLE", "The line does not unscramble under the session key.");
            continue;
        }
        const std::string command = clear.substr(mark + 2);
        if (m_options.logTraffic)
            serverLog(LogPriority::Debug, "<- " + broker::BrokerLink::maskSecrets(command),
                      {{"ADDRESS", c.address}});
        const std::string reply = handle(c, command);
        if (!reply.empty()) sendReply(c, reply);
    }
}

void Broker::refuseLine(Connection& c, const std::string& reason, const std::string& text) {
    // One reply and one record a second at most: a flood is not answered line by line.
    const auto t = std::chrono::steady_clock::now();
    // Within the second the refusal is dropped entirely: no log entry, no record and no reply.
    if (t - c.lastRefusal < std::chrono::seconds(1)) return;
    c.lastRefusal = t;
    serverLog(LogPriority::Warning, "line refused",
              {{"EVENT", "refused"}, {"ADDRESS", c.address}, {"REASON", reason}});
    // A failure of the records is only logged, so that the reply still goes out.
    try {
        m_records->event("refused", c.address, "", reason, now());
    } catch (const std::exception& e) {
        serverLog(LogPriority::Error, std::string("records: ") + e.what());
    }
    try {
        sendReply(c, "LUMORA_REFUSED;" + reason + ";" + text);
    } catch (const std::exception&) {
        // The peer is gone; its thread ends at the next read.
    }
}

void Broker::sendReply(Connection& c, const std::string& clear) {
    // Held over all parts of a split reply, because a push from another thread could otherwise
    // write its line between them.
    std::scoped_lock g(c.writeLock);
    if (m_options.logTraffic)
        serverLog(LogPriority::Debug, "-> " + clear.substr(0, 200), {{"ADDRESS", c.address}});
    const std::string wire = broker::scrambleText("E", c.ckey, clear, false, true);
    // Exactly 1000 characters still go as one plain line. A wire text of 2500 becomes 1000 + "*",
    // "*" + 1000 + "*" and "*" + 500.
    if (wire.size() <= kSplitLength) {
        c.client.writeLine(wire);
        return;
    }
    // Long replies travel as lines joined by stars: "part*", "*part*", ..., "*part".
    for (size_t pos = 0; pos < wire.size(); pos += kSplitLength) {
        std::string part = wire.substr(pos, kSplitLength);
        if (pos > 0) part = "*" + part;
        if (pos + kSplitLength < wire.size()) part += "*";
        c.client.writeLine(part);
    }
}

std::string Broker::handle(Connection& c, const std::string& command) {
    auto field = [&](int n) { return broker::getField(command, "E", ";", n); };
    const std::string keyword = field(1);
    std::string repeater, minVersion;
    {
        // Bounded by the known keywords: a stranger's invented ones all land in one count.
        const bool known = isKnownKeyword(keyword);
        std::scoped_lock guard(m_lock);
        ++m_counts[known ? keyword : std::string()];
        if (known) m_lastCommands[keyword] = command;
        repeater = m_repeater;
        minVersion = m_minVersion;
    }
    auto refuse = [&](const std::string& reason, const std::string& text) {
        refuseLine(c, reason, text);
        return std::string();
    };

    if (keyword == "SESSION_KEY") {
        std::string key;
        try {
            key = m_rsa.decryptString(field(2));
        } catch (const std::exception&) {
        }
        if (!isSessionKey(key))
            return refuse("BAD_SESSION_KEY", "The session key does not open with this broker's key.");
        {
            std::scoped_lock g(c.writeLock);
            c.ckey = key;
        }
        std::scoped_lock g(m_lock);
        m_sessionKeys.push_back(key);
        if (m_sessionKeys.size() > kKeptSessionKeys) m_sessionKeys.pop_front();
        return {};
    }
    if (keyword == "LUMORA_USER_CONNECT_REQ" || keyword == "LUMORA_ADMIN_CONNECT_REQ") {
        const std::string version = field(2);
        const bool admin = keyword == "LUMORA_ADMIN_CONNECT_REQ";
        if (version.size() > 20 || command.size() > 1024)
            return refuse("MALFORMED", "The connect request is malformed.");
        if (!broker::versionAtLeast(version, minVersion)) {
            m_records->event(admin ? "admin_connect" : "user_connect", c.address, "",
                             "NOT_GOOD_VERSION " + version, now());
            return keyword + ";NOT_GOOD_VERSION";
        }
        if (admin) {
            m_records->event("admin_connect", c.address, "",
                             version + ";" + field(3) + ";" + field(4) + ";" + field(5), now());
            return keyword + ";OK;" + repeater + ";" + now();
        }
        return allocateId(c, keyword, version, field(4));
    }
    if ((keyword == "LUMORA_USER_REPEATER_REQ" || keyword == "LUMORA_ADMIN_REPEATER_SET") &&
        !wrongIdsAllowed(c))
        return {};
    if (keyword == "LUMORA_USER_REPEATER_REQ") {
        const std::string id = field(2);
        if (!isId(id)) return wrongId(c, keyword + ";");
        const auto partner = m_records->partner(id);
        if (!partner) return wrongId(c, keyword + ";");
        {
            std::scoped_lock guard(m_lock);
            m_partnerLinks[id] = &c;
        }
        if (partner->repeater.empty()) return keyword + ";";
        // Told once: a partner whose launch ends without a supporter (one who cancelled) waits
        // for the next request instead of being sent to the old one again.
        m_records->releaseRepeater(id);
        // The third field carries the supporter's computer name, for the partner's session panel.
        return keyword + ";" + partner->repeater + ";" + partner->supporterComputer + ";" +
               partner->pubkey;
    }
    if (keyword == "LUMORA_ADMIN_REPEATER_SET") {
        const std::string id = field(2);
        const std::string host = field(3);
        std::string pubkey = field(7);
        if (!isId(id)) return wrongId(c, keyword + ";ID_BAD");
        if (!isHostText(host) || pubkey.size() > 4096 || !isHex(pubkey))
            return refuse("MALFORMED", "The repeater request is malformed.");
        if (!m_options.substitutePubkey.empty()) pubkey = m_options.substitutePubkey;
        // Passed on to the partner only as plain printable text; the partner's panel checks it again.
        const std::string supporterComputer = isHostText(field(9)) ? field(9) : "";
        const auto partner = m_records->partner(id);
        if (partner && m_records->inSession(id)) {
            // The partner is in a session at a repeater: the supporter hears so at once, and
            // the assignment the partner has stays as it is. One still waiting there for a
            // viewer is brought to this supporter as usual.
            m_records->event("repeater_busy", c.address, id, host + ";" + field(9) + " " + field(5),
                             now());
            serverLog(LogPriority::Info, "partner busy",
                      {{"EVENT", "repeater_busy"}, {"ID", id}, {"ADDRESS", c.address}});
            return keyword + ";ID_BUSY";
        }
        // Each assignment serves one session (the repeater pairs it once): a supporter who gave
        // up, or whose session failed before it reached the partner's screen, asks again and
        // gets a new one while the partner still waits with its ID. After a session the
        // partner gives its ID back.
        if (!partner || !m_records->assignRepeater(id, host, pubkey, supporterComputer,
                                                   field(9) + " " + field(5), c.address, now()))
            return wrongId(c, keyword + ";ID_BAD");
        // A supported person whose link is up hears of it at once, without waiting for a poll,
        // whether this broker or another one on the shared database holds the link.
        pushAssignment(id, host, supporterComputer, pubkey, &c);
        try {
            m_records->notify(kAssignmentChannel, m_instance + ";" + id);
        } catch (const std::exception& e) {
            // The assignment is recorded: the partner's poll still finds it.
            serverLog(LogPriority::Warning, std::string("notify failed: ") + e.what(),
                      {{"ID", id}});
        }
        serverLog(LogPriority::Info, "repeater assigned",
                  {{"EVENT", "repeater_set"}, {"ID", id}, {"REPEATER", host},
                   {"ADDRESS", c.address}});
        return keyword + ";ID_OK;" + partner->version;
    }
    if (keyword == "LUMORA_ID_DEL") {
        const std::string id = field(2);
        if (!isId(id)) return refuse("MALFORMED", "The ID to delete is not nine digits.");
        m_records->deleteId(id, "closed by the supporter", c.address, now());
        std::scoped_lock guard(m_lock);
        m_partnerLinks.erase(id);
        return {};
    }
    if (keyword == "LUMORA_ADMIN_RECORDING") {
        const std::string id = field(2);
        const std::string state = field(3);
        if (!isId(id) || (state != "1" && state != "0"))
            return refuse("MALFORMED", "The recording notice is malformed.");
        // Only the supporter of the ID's latest session tells its partner of a recording.
        if (!m_records->setRecording(id, state == "1", c.address, now())) return {};
        pushRecording(id, state == "1", &c);
        try {
            m_records->notify(kAssignmentChannel, m_instance + ";" + id + ";recording");
        } catch (const std::exception& e) {
            serverLog(LogPriority::Warning, std::string("notify failed: ") + e.what(),
                      {{"ID", id}});
        }
        return {};
    }
    if (keyword == "LUMORA_USER_SESSION_END") {
        const std::string id = field(2);
        if (!isId(id))
            return refuse("MALFORMED", "The ID of the ended session is not nine digits.");
        if (m_records->partnerEndedSession(id, c.address, now()))
            serverLog(LogPriority::Info, "session ended by the partner",
                      {{"EVENT", "partner_end"}, {"ID", id}, {"ADDRESS", c.address}});
        return {};
    }
    if (keyword == "LUMORA_ADMIN_SESSION_END") {
        const std::string id = field(2);
        if (!isId(id))
            return refuse("MALFORMED", "The ID of the ended session is not nine digits.");
        // Only the supporter of that session learns who ended it.
        const broker::SessionEnder who = m_records->sessionEnder(id, c.address);
        return keyword + ";" + std::string(broker::sessionEnderWord(who)) + ";" + id;
    }
    if (keyword == "GET_REPORT") {
        const std::string name = field(4);
        if (name != "lumora_conn_log") {
            const std::string shown = name.size() > 40 ? name.substr(0, 40) + "..." : name;
            return "GET_REPORT;NO;unknown report " + shown;
        }
        return "GET_REPORT;OK;" + reportPayload();
    }
    return refuse("UNKNOWN_COMMAND", "The broker does not know this command.");
}

bool Broker::wrongIdsAllowed(Connection& c) {
    switch (m_limits.checkWrongIds(c.address)) {
        case AddressLimits::WrongIds::Allowed:
            return true;
        case AddressLimits::WrongIds::TooManyFromAddress:
            refuseLine(c, "TOO_MANY_WRONG_IDS",
                       "Too many wrong connection IDs from your address; try again later.");
            return false;
        case AddressLimits::WrongIds::TooMany:
            refuseLine(c, "TOO_MANY_WRONG_IDS", "Too many wrong connection IDs; try again later.");
            return false;
    }
    return false;
}

std::string Broker::wrongId(Connection& c, const std::string& reply) {
    // Only this connection's thread waits: the reply is late, the broker is not.
    const auto until = std::chrono::steady_clock::now() + m_limits.addWrongId(c.address);
    while (!m_stopping && c.client.connected() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    return reply;
}

std::string Broker::allocateId(Connection& c, const std::string& keyword,
                               const std::string& version, const std::string& computer) {
    const size_t perConnection = static_cast<size_t>(std::max(0, m_options.maxIdsPerConnection));
    if (perConnection > 0) {
        // Only the connection's IDs that are still live count: deleted and expired ones go.
        std::erase_if(c.ids, [&](const std::string& id) {
            if (m_records->partner(id)) return false;
            std::scoped_lock guard(m_lock);
            auto it = m_partnerLinks.find(id);
            if (it != m_partnerLinks.end() && it->second == &c) m_partnerLinks.erase(it);
            return true;
        });
        if (c.ids.size() >= perConnection) {
            refuseLine(c, "TOO_MANY_IDS",
                       "This connection holds too many connection IDs; delete one first.");
            return {};
        }
    }
    const std::optional<std::string> id =
        m_records->allocateId(version, computer, c.address, now(), m_options.maxIdsPerAddress);
    if (!id) {
        refuseLine(c, "TOO_MANY_IDS",
                   "Too many connection IDs from your address; try again later.");
        return {};
    }
    if (perConnection > 0) c.ids.push_back(*id);
    std::scoped_lock guard(m_lock);
    m_partnerLinks[*id] = &c;
    return keyword + ";OK;" + *id;
}

void Broker::pushAssignment(const std::string& id, const std::string& host,
                            const std::string& supporterComputer, const std::string& pubkey,
                            const Connection* except) {
    const std::string push =
        "LUMORA_USER_REPEATER_REQ;" + host + ";" + supporterComputer + ";" + pubkey;
    std::scoped_lock guard(m_lock);
    auto it = m_partnerLinks.find(id);
    Connection* link = it == m_partnerLinks.end() ? nullptr : it->second;
    if (link == nullptr || link == except || link->done) return;
    try {
        sendReply(*link, push);
        // Handed over once: a later poll must not send the partner back to this request.
        m_records->releaseRepeater(id);
    } catch (const std::exception& e) {
        serverLog(LogPriority::Info, std::string("push failed: ") + e.what());
    }
}

void Broker::pushRecording(const std::string& id, bool on, const Connection* except) {
    std::scoped_lock guard(m_lock);
    auto it = m_partnerLinks.find(id);
    Connection* link = it == m_partnerLinks.end() ? nullptr : it->second;
    if (link == nullptr || link == except || link->done) return;
    try {
        sendReply(*link, std::string("LUMORA_USER_RECORDING;") + (on ? "1" : "0"));
    } catch (const std::exception& e) {
        serverLog(LogPriority::Info, std::string("push failed: ") + e.what());
    }
}

void Broker::onAssignmentNotified(const std::string& payload) {
    const std::string origin = broker::getField(payload, "E", ";", 1);
    const std::string id = broker::getField(payload, "E", ";", 2);
    const std::string what = broker::getField(payload, "E", ";", 3);
    if (origin == m_instance || !isId(id)) return;
    {
        std::scoped_lock guard(m_lock);
        if (m_partnerLinks.find(id) == m_partnerLinks.end()) return;
    }
    if (what == "recording") {
        try {
            pushRecording(id, m_records->recording(id), nullptr);
        } catch (const std::exception& e) {
            serverLog(LogPriority::Error, std::string("records: ") + e.what(), {{"ID", id}});
        }
        return;
    }
    if (!what.empty()) return;
    try {
        // The notification names the ID only; the assignment itself is read from the records.
        const auto partner = m_records->partner(id);
        if (partner && !partner->repeater.empty())
            pushAssignment(id, partner->repeater, partner->supporterComputer, partner->pubkey,
                           nullptr);
    } catch (const std::exception& e) {
        serverLog(LogPriority::Error, std::string("records: ") + e.what(), {{"ID", id}});
    }
}

std::string Broker::reportPayload() {
    // The order here is the order of the values in each row below; a new column needs its value at
    // the same place.
    const std::vector<std::string> columns = {
        "Partner_ID;Partner ID;C;9",       "Repeater;Repeater;C;100",
        "Start_Date;Start date;C;10",      "Start_Time(CET);Start time;C;8",
        "Reg_Time;Registered;C;19",        "Sessions;Sessions of the partner;I;0",
        "Share;Share of all sessions;F;0", "Encrypted;Encrypted;B;0",
        "Ended;Ended;B;0",                 "Note;Note;M;0",
        "Stop_Date;Stop date;C;10",        "Stop_Time(CET);Stop time;C;8",
        "Supporter;Supporter;C;100",       "Bytes_Viewer;Bytes from the viewer;C;20",
        "Bytes_Server;Bytes from the server;C;20",
    };
    const std::vector<SessionRecord> sessions = m_records->sessions(m_options.reportRows);
    // Counts cover the fetched sessions only, so the shares refer to the part of the records that
    // the report shows.
    std::map<std::string, int> perPartner;
    for (const SessionRecord& s : sessions) ++perPartner[s.partnerId];
    // Values travel between ";" and rows end at TAB: neither may come from a stored value.
    auto value = [](std::string text) {
        for (char& ch : text)
            if (ch == ';' || ch == '\t' || ch == '\r' || ch == '\n') ch = ' ';
        return text;
    };
    std::vector<std::string> rows;
    for (const SessionRecord& s : sessions) {
        // No division by zero, since the loop body runs only when there are sessions. One session
        // of four gives 0.25, sent with a comma as 0,25.
        const double share = static_cast<double>(perPartner[s.partnerId]) / sessions.size();
        char shareText[32];
        std::snprintf(shareText, sizeof shareText, "%.2f", share);
        std::string shareComma = shareText;
        std::replace(shareComma.begin(), shareComma.end(), '.', ',');
        const std::string startDate = s.started.substr(0, 10);
        // The time follows the ten-character date and one separator, so it starts at 11; a shorter
        // value gives an empty time.
        const std::string startTime = s.started.size() > 11 ? s.started.substr(11) : "";
        const std::string stop = s.ended.value_or("");
        // The note and stop columns stay empty (null values) for sessions still open.
        rows.push_back(value(s.partnerId) + ";" + value(s.repeater) + ";" + startDate + ";" +
                       startTime + ";" + value(s.started) + ";" +
                       std::to_string(perPartner[s.partnerId]) + ";" + shareComma + ";" +
                       (s.encrypted ? "True" : "False") + ";" + (s.ended ? "True" : "False") +
                       ";" + value(s.endReason.value_or("")) + ";" + stop.substr(0, 10) + ";" +
                       (stop.size() > 11 ? stop.substr(11) : "") + ";" + value(s.supporter) +
                       ";" + (s.bytesViewer ? std::to_string(*s.bytesViewer) : "") + ";" +
                       (s.bytesServer ? std::to_string(*s.bytesServer) : ""));
    }
    return broker::buildReportPayload(columns, rows);
}

int Broker::commandCount(const std::string& keyword) const {
    std::scoped_lock guard(m_lock);
    auto it = m_counts.find(isKnownKeyword(keyword) ? keyword : std::string());
    return it == m_counts.end() ? 0 : it->second;
}

size_t Broker::commandTableSize() const {
    std::scoped_lock guard(m_lock);
    return m_counts.size() + m_lastCommands.size();
}

std::string Broker::lastCommand(const std::string& keyword) const {
    std::scoped_lock guard(m_lock);
    auto it = m_lastCommands.find(keyword);
    return it == m_lastCommands.end() ? std::string() : it->second;
}

std::vector<std::string> Broker::sessionKeys() const {
    std::scoped_lock guard(m_lock);
    return {m_sessionKeys.begin(), m_sessionKeys.end()};
}

std::vector<std::string> Broker::knownIds() const { return m_records->liveIds(); }

void Broker::pushReply(const std::string& clear) {
    // The text is captured by value because the push may run after this call has returned;
    // sendReply scrambles it with each connection's own key.
    pushToAll([this, clear](Connection& c) { sendReply(c, clear); });
}

void Broker::pushRaw(const std::string& bytes) {
    pushToAll([bytes](Connection& c) {
        // Raw bytes go out unscrambled, yet under writeLock, so they do not land inside a reply.
        std::scoped_lock g(c.writeLock);
        c.client.write(bytes);
    });
}

void Broker::pushToAll(std::function<void(Connection&)> send) {
    // Written from a thread of its own: a test that pushes a large line is also the reader.
    std::scoped_lock guard(m_lock);
    // The new thread waits for m_lock until this function returns. It is kept in the list for
    // stop() to join.
    m_pushers.emplace_back([this, send = std::move(send)] {
        // Held through all sends, so no connection is removed meanwhile; adding one and handling
        // commands wait too.
        std::scoped_lock g(m_lock);
        for (auto& c : m_connections) {
            if (c->done) continue;
            try {
                send(*c);
            } catch (const std::exception& e) {
                serverLog(LogPriority::Info, std::string("push failed: ") + e.what());
            }
        }
    });
}

}  // namespace servers
