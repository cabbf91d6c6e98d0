#include "core/broker/BrokerLink.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>

#include "core/BuildConfig.h"
#include "core/broker/ConnectFlow.h"
#include "core/broker/Scrambler.h"
#include "core/crypto/Random.h"
#include "core/util/DateTime.h"
#include "core/util/Log.h"
#include "core/util/Strings.h"

namespace broker {
namespace {

constexpr size_t kMaxLineLength = 10485760;      // reports arrive as one long line
// 4 x 10485760 = 41943040 characters for all the pieces of one reply together; assembleReply
// checks it before it appends a piece.
constexpr size_t kMaxReplyLength = 4 * kMaxLineLength;  // continued replies are bounded too
constexpr int kExitGraceMs = 2000;  // for the commands still queued when the link goes
const char* const kOldVersionText = "Sorry, your version is old. Please download a newer version.";

// inet_pton returns 1 for a complete address text, so a literal such as "::1" skips the resolver
// while a host name fails both tests and is looked up.
bool isIpLiteral(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Also true for an empty text, because nothing is found outside the set: "" and
// "00-00-00-00-00-00" both count as no address, and startupTask then asks m_macReader.
bool onlyZeroMac(const std::string& mac) {
    return mac.find_first_not_of("0-:.") == std::string::npos;
}

std::string clearLineStamp(double now) {
    // Always date and time, also at midnight: the broker reads a fixed-width stamp.
    return util::formatDate(now) + " " + util::formatTime(now);
}

}  // namespace

// The two ports are not set here and keep the defaults of the struct, 443 and 5901.
BrokerEndpoints BrokerEndpoints::builtIn() {
    BrokerEndpoints e;
    e.primary = build_config::kBrokerHostPrimary;
    e.fallback = build_config::kBrokerHostFallback;
    e.lastResort = build_config::kBrokerHostLast;
    e.ipv4 = build_config::kBrokerIpv4;
    e.ipv6 = build_config::kBrokerIpv6;
    return e;
}

std::string sessionKeyRefusedMessage(const std::string& keyFile) {
    const std::string key =
        keyFile.empty() ? "the program's built-in broker key" : "the broker key file " + keyFile;
    return "The broker refused the session key: it was sealed with " + key +
           ", which does not belong to this broker.";
}

std::string networkErrorMessage(const std::string& error, const std::string& host, int port) {
    // A broker on this very computer is not reached over the internet: advising to check the
    // internet would send the user the wrong way.
    const bool loopback = host == "localhost" || host.starts_with("127.") || host == "::1";
    const std::string advice =
        loopback ? "Nothing answers at " + host + " port " + std::to_string(port) +
                       " on this computer: please check that the broker is running."
                 : "Please check the internet ";
    return "Network error:\n" + error + "\n\n" + advice;
}

std::string brokerKeyUnusableMessage(const std::string& keyFile, const std::string& reason) {
    const std::string key =
        keyFile.empty() ? "The program's built-in broker key" : "The broker key file " + keyFile;
    // The key wrapper's reasons are for the log; say what the file holds instead.
    std::string why = "it is not an RSA public key in PEM form";
    static const std::string kLabel = "PEM block is ";
    if (reason.starts_with(kLabel)) {
        const size_t comma = reason.find(", not ");
        if (comma != std::string::npos) {
            why = "it holds a " + reason.substr(kLabel.size(), comma - kLabel.size()) +
                  " where the broker's public key (" + reason.substr(comma + 6) + ") belongs";
        }
    } else if (reason.starts_with("no PEM block") ||
               reason.find("no start line") != std::string::npos) {  // OpenSSL's words
        why = "it holds no key in PEM form";
    }
    return key + " cannot be used: " + why + ".";
}

// The count starts at 1 and is clamped to the table: 0 or 1 gives 5000, 3 gives 20000, 5 and above
// give 60000.
int64_t retryDelayMs(int failures) {
    static constexpr int64_t kDelays[] = {5000, 10000, 20000, 40000, 60000};
    const int i = std::clamp(failures - 1, 0, 4);
    return kDelays[i];
}

BrokerLink::BrokerLink(BrokerLinkSetup setup, net::Resolver& resolver, util::Clock& clock,
                       util::UiDispatcher& dispatcher, BrokerEvents& events,
                       std::function<std::string()> macReader)
    : m_setup(std::move(setup)),
      m_resolver(resolver),
      m_clock(clock),
      m_dispatcher(dispatcher),
      m_events(events),
      m_macReader(std::move(macReader)),
      m_defaultPort(m_setup.defaultPort > 0 ? m_setup.defaultPort : 5555),
      m_connection(std::make_unique<net::TcpClient>()) {
    m_macAddress = m_setup.macAddress;
    try {
        m_brokerKey.loadPublicKeyPem(
            std::vector<uint8_t>(m_setup.brokerKeyPem.begin(), m_setup.brokerKeyPem.end()),
            crypto::kPkcs1PublicKey);
    } catch (const util::Error&) {
        throw util::Error(brokerKeyUnusableMessage(m_setup.brokerKeyFile, m_brokerKey.lastError));
    }
    m_connection->setConnectTimeoutMs(m_setup.connectTimeoutMs);
    m_connection->setReadTimeoutMs(m_setup.readTimeoutMs);
    m_connection->setPort(m_defaultPort);
    m_task = std::jthread([this](std::stop_token stop) { taskLoop(stop); });
}

BrokerLink::~BrokerLink() {
    // Set before the grace period so that the queued jobs run without new retries, host probes or
    // messages to the window.
    m_terminating = true;
    // Commands still queued (the IDs given back at exit) get a short grace to go out, also
    // over a new connection; then any wait on the network ends at once because its client is
    // closed, and no new one starts.
    enqueue([this] { m_task.request_stop(); });
    {
        // Ends as soon as taskLoop reports its end through m_taskEnded, or after 2000 ms when a
        // job is still busy.
        std::unique_lock guard(m_queueLock);
        m_queueChanged.wait_for(guard, std::chrono::milliseconds(kExitGraceMs),
                                [this] { return m_taskEnded; });
    }
    {
        std::scoped_lock guard(m_stateLock);
        // Uses the same lock as the check in connectClient: a client is either registered already
        // and closed here, or it sees m_closing and does not start to connect.
        m_closing = true;
        if (m_waitingClient != nullptr) m_waitingClient->close();
    }
    // Needed when the grace period ran out before the queued stop job had its turn.
    m_task.request_stop();
    m_queueChanged.notify_all();
    m_task.join();
    // Closed after the join, because until then the connection belongs to the task.
    m_connection->close();
}

void BrokerLink::setTerminating() { m_terminating = true; }

// The time is stored before the flag, so a receiveStep that sees the flag also sees the new time
// and counts the full 8 seconds from it.
void BrokerLink::noteConnectButtonDisabled() {
    m_connectDisabledAt = m_clock.nowDateTime();
    m_buttonDisabled = true;
}

// ---- the link's task ----------------------------------------------------------------------

namespace {
constexpr int kIdleWaitMs = 100;  // between looks at the retry time while the link is down
constexpr int kReadWaitMs = 50;   // a read's wait while the link is up, between jobs
}  // namespace

void BrokerLink::enqueue(std::function<void()> job) {
    {
        std::scoped_lock guard(m_queueLock);
        m_jobs.push_back(std::move(job));
    }
    // Signalled after the lock is released, so the woken task does not block on it at once. All
    // waiters are woken because the destructor waits on the same condition.
    m_queueChanged.notify_all();
}

bool BrokerLink::onTask() const { return std::this_thread::get_id() == m_task.get_id(); }

// On the task itself the job runs at once, ahead of the jobs still queued; from another thread it
// goes to the end of the queue.
void BrokerLink::post(std::function<void()> job) {
    if (onTask())
        job();
    else
        enqueue(std::move(job));
}

// Must run directly when already on the task, which would otherwise wait for a job that it alone
// can run. The job has to return normally, because done is set after it.
void BrokerLink::runOnTaskAndWait(const std::function<void()>& job) {
    if (onTask()) {
        job();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;
    // Capturing the locals by reference works because this method does not return until done is
    // true.
    enqueue([&] {
        job();
        // Signalled under the lock: the waiter needs the lock to return, so it cannot destroy
        // doneChanged while notify_all still uses it.
        std::scoped_lock guard(doneLock);
        done = true;
        doneChanged.notify_all();
    });
    std::unique_lock guard(doneLock);
    doneChanged.wait(guard, [&] { return done; });
}

// Each round takes one job at most, and jobs come first: reading, or looking at the retry time
// while the link is down, happens when the queue was empty.
void BrokerLink::taskLoop(std::stop_token stop) {
    // Its destructor runs however the loop is left, and ends the grace wait in the link's
    // destructor.
    struct Ended {
        BrokerLink& link;
        ~Ended() {
            {
                std::scoped_lock guard(link.m_queueLock);
                link.m_taskEnded = true;
            }
            link.m_queueChanged.notify_all();
        }
    } ended{*this};
    while (!stop.stop_requested()) {
        std::function<void()> job;
        {
            std::unique_lock guard(m_queueLock);
            // No wait here while the link is up, since readAvailable waits on the network itself.
            // The stop token ends the wait too.
            if (m_jobs.empty() && !m_linkUp)
                m_queueChanged.wait_for(guard, stop, std::chrono::milliseconds(kIdleWaitMs),
                                        [this] { return !m_jobs.empty(); });
            if (!m_jobs.empty()) {
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
        }
        try {
            // Run without m_queueLock, so a job may queue further jobs.
            if (job) {
                job();
                continue;
            }
            if (m_linkUp) {
                readAvailable();
                continue;
            }
            const int64_t due = m_retryAtMs;
            if (due != 0 && m_clock.nowMs() >= due && !m_terminating) {
                // Cleared before the attempt: a failure inside it plans the next time, which a
                // later reset would wipe out.
                m_retryAtMs = 0;
                retryNow();
            }
        } catch (const std::exception& e) {
            // Jobs report their own failures; this only keeps the task alive.
            util::logLine('e', "comm", std::string("broker link task: ") + e.what());
        }
    }
}

// The retry time is taken from m_retryAtMs for Failed, so linkFailed has to plan it first. While
// the program ends the state is still stored, but the window is not told.
void BrokerLink::setStatus(LinkState state, const std::string& error) {
    LinkStatus status;
    status.state = state;
    status.error = error;
    status.retryAtMs = state == LinkState::Failed ? m_retryAtMs.load() : 0;
    {
        std::scoped_lock guard(m_stateLock);
        m_status = status;
    }
    if (m_terminating) return;
    m_dispatcher.post([this, status] { m_events.onLinkStatus(status); });
}

LinkStatus BrokerLink::linkStatus() const {
    std::scoped_lock guard(m_stateLock);
    return m_status;
}

// A second failure in a row makes m_failures 2 and plans the attempt 10000 ms from now. connectNow
// sets the count back to 0 once a session key has gone out.
void BrokerLink::linkFailed(const std::string& text) {
    ++m_failures;
    m_retryAtMs = m_clock.nowMs() + retryDelayMs(m_failures);
    setStatus(LinkState::Failed, text);
}

void BrokerLink::retryNow() {
    util::logLine('d', "comm", "retrying the broker link");
    // Once the broker has answered the connect request, a new connection (with a new session
    // key) is enough; before that the whole start-up runs again.
    if (m_requestAnswered) {
        setStatus(LinkState::Connecting);
        // Ready is set here because this branch sends no connect request, so no reply would do it.
        // After startupTask, assembleReply sets it when the reply arrives.
        if (connectNow(true)) setStatus(LinkState::Ready);
    } else {
        startupTask();
    }
}

// ---- connection ---------------------------------------------------------------------------

bool BrokerLink::connectClient(net::TcpClient& client, const std::string& host, int port,
                               bool ipv6) {
    // A name is resolved for the requested address family; an empty result or "0" counts as not
    // found. A literal is passed on as it is.
    std::string address = host;
    if (!isIpLiteral(host)) {
        address = m_resolver.resolveHost(host, ipv6);
        if (!usable(address)) throw net::SocketError("Host not found: " + host);
    }
    client.close();
    client.setHost(address);
    client.setPort(port);
    client.setIpVersion(ipv6 ? net::IpVersion::V6 : net::IpVersion::V4);
    {
        std::scoped_lock guard(m_stateLock);
        if (m_closing) throw net::SocketError("The program is ending.");
        m_waitingClient = &client;
    }
    // Also clears the pointer when connect throws. The client may be a local of probeRepeater, and
    // the destructor must not close one that is gone.
    struct Release {
        BrokerLink& link;
        ~Release() {
            std::scoped_lock guard(link.m_stateLock);
            link.m_waitingClient = nullptr;
        }
    } release{*this};
    client.connect();
    // Only the broker's own connection updates these; a repeater probe must not change the port
    // and family used for the next reconnect.
    if (&client == m_connection.get()) {
        std::scoped_lock guard(m_stateLock);
        m_linkIpv6 = ipv6;
        m_linkPort = port;
    }
    return true;
}

// With reconnect true the caller is blocked until the attempt is over; with false the answer comes
// from the atomic flag alone.
bool BrokerLink::connectToBroker(bool reconnect) {
    if (!reconnect) return m_linkUp;
    bool ok = false;
    runOnTaskAndWait([&] { ok = connectNow(true); });
    return ok;
}

bool BrokerLink::connectNow(bool reconnect) {
    const std::string host = brokerHost();
    if (host.empty()) return false;
    util::setLastStep("TCP connecting...");

    // After a successful probe the connection is open but has no session key yet, so the early
    // return for an open connection must be skipped. Otherwise an open connection is simply kept,
    // and a link marked up whose connection is gone is closed first.
    if (!(m_hostSelected && reconnect)) {
        if (m_connection->connected()) return true;
        if (m_linkUp) closeNow();
    }
    if (!reconnect) return false;

    try {
        util::logLine('d', "comm", "connect to server:" + host);
        // The connection left open by a probe is used instead of opening another. Else the port
        // that last worked is taken, such as 443 after the fallback port had answered, or the
        // default port before any connection.
        bool ready = m_hostSelected && m_connection->connected();
        if (!ready)
            connectClient(*m_connection, host, linkPort() ? linkPort() : m_defaultPort.load(),
                          util::contains(host, ":") || linkIsIpv6());
        // The selection counts once: the next call finds the link open and returns early, or
        // connects anew.
        m_hostSelected = false;
        m_connection->setMaxLineLength(kMaxLineLength);
        m_sessionKey.clear();
        m_replyText.clear();
        // The key is stored after its own line has gone out, because sendNow scrambles with
        // m_sessionKey and the broker cannot use the new key before it has read that line. The
        // false keeps sendNow from calling back into this method; when it fails, it has already
        // closed the link and planned the retry.
        const std::string key = crypto::randomText(32);
        if (!sendNow("SESSION_KEY;" + m_brokerKey.encryptString(key), false)) return false;
        m_sessionKey = key;
        m_linkUp = true;
        m_failures = 0;
        util::setLastStep("");
        return true;
    } catch (const std::exception& e) {
        m_connection->clearInput();
        m_connection->close();
        m_linkUp = false;
        networkError(e.what());
        return false;
    }
}

void BrokerLink::networkError(const std::string& text) {
    if (m_terminating) return;
    util::logLine('e', "comm", "Network error: " + text);
    linkFailed(text);
    const std::string message =
        networkErrorMessage(text, m_connection->host(), m_connection->port());
    m_dispatcher.post([this, message] { m_events.onLinkFailure(message); });
    // The host is chosen again at once; the next attempt follows at the planned time.
    chooseBrokerHostNow();
}

// True means that the command was accepted, not that it was sent; a later failure is reported
// through the events. It is refused when the program is ending and the link is already down.
bool BrokerLink::sendCommand(const std::string& command, bool reconnect) {
    if (m_terminating && !m_linkUp) return false;
    post([this, command, reconnect] { sendNow(command, reconnect); });
    return true;
}

bool BrokerLink::sendNow(const std::string& command, bool reconnect) {
    // With the link open this returns at once; a connection is made when none is open or a freshly
    // probed one still needs its key.
    if (reconnect && !connectNow(true)) return false;
    util::logLine('d', "comm_out", maskSecrets(command));
    // The time stamp and the command are joined by the two UTF-8 bytes of the currency sign.
    const std::string clear = clearLineStamp(m_clock.nowDateTime()) + "\xC2\xA4" + command;
    const std::string wire = scrambleText("E", m_sessionKey, clear, false, true);
    try {
        m_connection->writeLine(wire);
        return true;
    } catch (const std::exception& e) {
        // The failed command is not queued again; the link is closed and the next attempt planned.
        reportLinkError("send: ", e.what());
        closeNow();
        if (!m_terminating) linkFailed(e.what());
        return false;
    }
}

// maskSecrets counts fields to hide repeaterKey, which is the eighth with the command name as the
// first. Moving a field means changing that count too.
bool BrokerLink::requestPartnerAtRepeater(const std::string& partnerId,
                                          const std::string& repeater,
                                          const std::string& repeaterKey) {
    return sendCommand("LUMORA_ADMIN_REPEATER_SET;" + partnerId + ";" + repeater + ";" +
                           m_setup.registeredTo + ";" + macAddress() + ";" + m_setup.platformTag +
                           ";" + clientAuthPublicKey() + ";" + repeaterKey + ";" +
                           m_setup.computerName,
                       true);
}

bool BrokerLink::requestAssignedRepeater() {
    return sendCommand("LUMORA_USER_REPEATER_REQ;" + connectionId(), true);
}

bool BrokerLink::deleteConnectionId(const std::string& id) {
    return sendCommand("LUMORA_ID_DEL;" + id, true);
}

bool BrokerLink::announceRecording(const std::string& partnerId, bool on) {
    return sendCommand("LUMORA_ADMIN_RECORDING;" + partnerId + (on ? ";1" : ";0"), true);
}

bool BrokerLink::askWhoEndedSession(const std::string& partnerId) {
    return sendCommand("LUMORA_ADMIN_SESSION_END;" + partnerId, true);
}

bool BrokerLink::tellSessionEnded(int waitMs) {
    if (m_terminating && !m_linkUp) return false;
    // Shared with the job, which may run after this call has given up waiting.
    struct Outcome {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        bool written = false;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::string command = "LUMORA_USER_SESSION_END;" + connectionId();
    post([this, outcome, command] {
        const bool written = sendNow(command, true);
        std::scoped_lock guard(outcome->lock);
        outcome->done = true;
        outcome->written = written;
        outcome->changed.notify_all();
    });
    std::unique_lock guard(outcome->lock);
    outcome->changed.wait_for(guard, std::chrono::milliseconds(waitMs),
                              [&] { return outcome->done; });
    return outcome->written;
}

bool BrokerLink::requestReport(const std::string& reportName) {
    return sendCommand("GET_REPORT;0;0;" + reportName + ";" + m_setup.registeredTo, true);
}

void BrokerLink::reportLinkError(const std::string& prefix, const std::string& text) {
    util::logLine('e', "comm", prefix + text);
    if (m_terminating) return;
    // The window is asked inside the posted job, so that it happens on the UI thread. An active
    // window gets a toast of 3500 ms, otherwise the failure event carries the prefix as well.
    m_dispatcher.post([this, prefix, text] {
        if (m_events.mainWindowActive())
            m_events.showToast(text, 3500);
        else
            m_events.onLinkFailure(prefix + text);
    });
}

void BrokerLink::disconnectBroker() {
    // Cleared at once so that other threads see the link as down before the job runs; the old
    // value is kept to decide whether Idle has to be reported.
    const bool wasUp = m_linkUp.exchange(false);
    m_retryAtMs = 0;
    post([this, wasUp] {
        closeNow();
        // Cleared again because a command queued earlier may have failed in the meantime and
        // planned a retry.
        m_retryAtMs = 0;
        if (wasUp || linkStatus().state != LinkState::Idle) setStatus(LinkState::Idle);
    });
}

// Drops unread input and a half-received reply, so nothing of them reaches the next connection.
// The status and retry time stay as they are: the caller decides whether this is a failure or a
// wanted close.
void BrokerLink::closeNow() {
    util::setLastStep("disconnect");
    util::setLastStep("IOHandler <>nil");
    util::setLastStep("IOHandler ib.clear");
    m_connection->clearInput();
    util::setLastStep("IOHandler close");
    m_connection->close();
    m_replyText.clear();
    m_linkUp = false;
    util::logLine('v', "test", "aClient disconnected");
}

// Runs on the task because the pointer is replaced there without a lock. Time-outs, port and
// address family are copied before the old client is destroyed.
void BrokerLink::recreateConnection() {
    post([this] {
        auto fresh = std::make_unique<net::TcpClient>();
        fresh->setConnectTimeoutMs(m_connection->connectTimeoutMs());
        fresh->setReadTimeoutMs(m_connection->readTimeoutMs());
        fresh->setPort(m_connection->port());
        fresh->setIpVersion(m_connection->ipVersion());
        m_connection->close();
        m_connection = std::move(fresh);
        m_linkUp = false;
        util::logLine('d', "Main", "iohandler recreate");
    });
}

// ---- host selection -----------------------------------------------------------------------

bool BrokerLink::tryConnect(net::TcpClient& client, const std::string& host, bool ipv6) {
    // Connecting is not enough: the first line must be exactly "Welcome". Standard exceptions
    // become false, so the callers can go on to the next candidate.
    bool ok = false;
    try {
        connectClient(client, host, m_defaultPort, ipv6);
        {
            std::scoped_lock guard(m_stateLock);
            if (m_terminating) throw net::SocketError("The program is ending.");
            // connectClient has already cleared this pointer after connecting. Reading the
            // greeting is a second wait, which the destructor must be able to end as well.
            m_waitingClient = &client;
        }
        std::optional<std::string> line;
        try {
            line = client.readLine(client.readTimeoutMs());
        } catch (...) {
            std::scoped_lock guard(m_stateLock);
            m_waitingClient = nullptr;
            throw;
        }
        {
            std::scoped_lock guard(m_stateLock);
            m_waitingClient = nullptr;
        }
        ok = line && *line == "Welcome";
    } catch (const std::exception&) {
        ok = false;
    }
    // On success the connection stays open, and connectNow takes it over.
    if (!ok) client.close();
    return ok;
}

bool BrokerLink::probeBroker(std::string& host) {
    if (host.empty() || m_terminating) return false;
    net::TcpClient& client = *m_connection;
    // The probe uses the broker's own connection and closes whatever was open on it.
    m_linkUp = false;
    std::string used = host;
    bool ipv6 = util::contains(used, ":");
    bool ok = tryConnect(client, used, ipv6);
    // Second try over IPv6 unless the host was an IPv6 literal. A name is resolved again for that
    // family, while the built-in IPv4 address is exchanged for the built-in IPv6 one.
    if (!ok && !ipv6) {
        ipv6 = true;
        if (used == m_setup.endpoints.ipv4) used = m_setup.endpoints.ipv6;
        ok = tryConnect(client, used, ipv6);
        if (!ok) ipv6 = false;
    }
    if (!ok) return false;
    // Changed on success only, so the caller stores the address that really answered.
    host = used;
    m_hostSelected = true;
    return true;
}

void BrokerLink::chooseBrokerHost() {
    runOnTaskAndWait([this] { chooseBrokerHostNow(); });
}

// Each candidate is stored as the broker host before its probe, so after a complete failure the
// last one is left for the next attempt.
void BrokerLink::chooseBrokerHostNow() {
    m_hostSelected = false;
    const BrokerEndpoints& ep = m_setup.endpoints;
    // Takes a copy because probeBroker may replace the host by the address that worked.
    auto probe = [this](std::string host) {
        const bool ok = probeBroker(host);
        if (ok) setBrokerHost(host);
        return ok;
    };

    // A configured host is the single candidate; the built-in list is not tried after it.
    if (!m_setup.configuredHost.empty()) {
        setBrokerHost(m_setup.configuredHost);
        probe(m_setup.configuredHost);
        return;
    }

    std::string host = ep.primary;
    setBrokerHost(host);
    std::string p4 = m_resolver.resolveHost(host, false);
    std::string p6 = m_resolver.resolveHost(host, true);
    const std::string f4 = m_resolver.resolveHost(ep.fallback, false);
    const std::string f6 = m_resolver.resolveHost(ep.fallback, true);
    // The fallback is worth a try of its own when it resolves to something other than the primary.
    // If the primary gives A and the fallback B, A is probed first and B takes over when it fails;
    // if both give A, the fallback is passed over.
    if ((usable(f4) && f4 != p4) || (usable(f6) && f6 != p6)) {
        if ((usable(p4) || usable(p6)) && probe(host)) return;
        host = ep.fallback;
        setBrokerHost(host);
        p4 = f4;
        p6 = f6;
    }
    // Neither name could be resolved, so the built-in address is used, which needs no resolver.
    if (!usable(p4) && !usable(p6)) {
        host = ep.ipv4;
        setBrokerHost(host);
    }
    if (probe(host)) return;

    // tryConnect reads m_defaultPort, so the port is switched for one more probe of the same host
    // and put back on success, failure and exception alike. With 443 as the default port already,
    // the second probe is left out.
    const int remembered = m_defaultPort;
    m_defaultPort = ep.fallbackPort;
    bool ok = false;
    if (remembered != ep.fallbackPort) {
        try {
            ok = probe(host);
        } catch (...) {
            m_defaultPort = remembered;
            throw;
        }
    }
    m_defaultPort = remembered;
    if (ok) return;

    host = ep.lastResort;
    setBrokerHost(host);
    if (usable(m_resolver.resolveHost(host, false)) || usable(m_resolver.resolveHost(host, true)))
        probe(host);
}

// Uses a client of its own, so the broker link is not disturbed. An accepted connection is enough
// and no greeting is read. A host with ":" gets one try over IPv6, others a second one over IPv6
// after the first failed.
bool BrokerLink::probeRepeater(const std::string& host) {
    if (host.empty() || m_terminating) return false;
    bool ipv6 = util::contains(host, ":");
    for (int attempt = 0; attempt < 2; ++attempt) {
        net::TcpClient probe;
        probe.setConnectTimeoutMs(m_setup.connectTimeoutMs);
        try {
            connectClient(probe, host, m_setup.endpoints.repeaterPort, ipv6);
            probe.close();
            m_repeaterIpv6 = ipv6;
            return true;
        } catch (const std::exception&) {
        }
        if (ipv6 || m_terminating) break;
        ipv6 = true;
    }
    return false;
}

// ---- start-up -----------------------------------------------------------------------------

void BrokerLink::startBrokerSession() {
    {
        std::scoped_lock guard(m_stateLock);
        m_defaultRepeater.clear();
    }
    // Until the new request is answered, a retry has to run the whole start-up again and not just
    // reconnect.
    m_requestAnswered = false;
    if (m_startupQueued.exchange(true)) return;  // the queued start-up sends the request anyway
    enqueue([this] {
        // Reset before the work begins, so a call made during the start-up queues another one.
        m_startupQueued = false;
        // The start-up connects itself, so an attempt planned earlier is dropped.
        m_retryAtMs = 0;
        try {
            startupTask();
        } catch (const std::exception& e) {
            util::logLine('e', "test", std::string("start-up: ") + e.what());
            if (!m_terminating) {
                const std::string text = e.what();
                m_dispatcher.post([this, text] { m_events.showMessage(text); });
            }
        }
    });
}

void BrokerLink::waitForStartup() { waitForJobs(); }

// The empty job goes to the end of the queue: once it has run, so have the jobs before it. On the
// task itself it returns at once.
void BrokerLink::waitForJobs() {
    runOnTaskAndWait([] {});
}

void BrokerLink::startupTask() {
    if (m_terminating) return;
    setStatus(LinkState::Connecting);
    // Keys are made when either half is missing, so a repeated start-up keeps the pair it has.
    if (!m_setup.supportedEdition &&
        (clientAuthPublicKey().empty() || clientAuthPrivateKey().empty())) {
        util::logLine('d', "test", "4");
        m_clientAuth.keyBits = 2048;
        m_clientAuth.generateKeys();
        util::logLine('d', "test", "5");
        auto noBlanks = [](std::string s) {
            std::erase(s, ' ');
            return s;
        };
        const std::string pub = noBlanks(crypto::keyToHex(m_clientAuth, "", true));
        util::logLine('d', "test", "6");
        const std::string pri = noBlanks(crypto::keyToHex(m_clientAuth, "", false));
        {
            // Key generation ran without the lock; both halves are then stored in one step.
            std::scoped_lock guard(m_stateLock);
            m_clientAuthPublicKey = pub;
            m_clientAuthPrivateKey = pri;
        }
        util::logLine('d', "test", "7");
    }
    // Asked again because making the keys can take long enough for the program to start ending.
    if (m_terminating) return;
    if (brokerHost().empty()) chooseBrokerHostNow();
    util::logLine('d', "test", "14 pr_host:" + brokerHost());
    if (m_setup.supportedEdition) {
        sendNow("LUMORA_USER_CONNECT_REQ;" + m_setup.programVersion + ";" + m_setup.platformTag +
                    ";" + m_setup.computerName,
                true);
        return;
    }
    std::string mac = macAddress();
    // The reader is optional, and it is called without the lock, which is taken just to store the
    // result.
    if (onlyZeroMac(mac) && m_macReader) {
        mac = m_macReader();
        std::scoped_lock guard(m_stateLock);
        m_macAddress = mac;
    }
    sendNow("LUMORA_ADMIN_CONNECT_REQ;" + m_setup.programVersion + ";" + m_setup.registeredTo +
                ";" + mac + ";" + m_setup.platformTag,
            true);
}

// ---- receiving ----------------------------------------------------------------------------

void BrokerLink::readAvailable() {
    std::optional<std::string> line;
    try {
        if (!m_connection->connected()) throw net::SocketError("Connection Closed Gracefully.");
        util::setLastStep("IOHandler readln?");
        line = m_connection->readLine(kReadWaitMs);
    } catch (const std::exception& e) {
        // The broker went away (or the read failed): reported once, then retried.
        closeNow();
        if (m_terminating) return;
        reportLinkError("recv: ", e.what());
        linkFailed(e.what());
        return;
    }
    if (!line) return;
    std::optional<Reply> reply;
    try {
        reply = assembleReply(std::move(*line));
    } catch (const std::exception& e) {
        reportLinkError("recv: ", e.what());
        closeNow();
        if (!m_terminating) linkFailed(e.what());
        return;
    }
    if (!reply) return;
    if (reply->f1 == "LUMORA_REFUSED" && reply->f2 == "BAD_SESSION_KEY") {
        // Every later line of this link goes unread: say so once and close it.
        const std::string message = sessionKeyRefusedMessage(m_setup.brokerKeyFile);
        util::logLine('e', "comm", message);
        m_sessionKeyRefused = true;
        closeNow();
        if (m_terminating) return;
        m_dispatcher.post([this, message] { m_events.onLinkFailure(message); });
        linkFailed(message);
        return;
    }
    {
        std::scoped_lock guard(m_queueLock);
        m_replies.push_back(std::move(*reply));
    }
}

std::optional<BrokerLink::Reply> BrokerLink::assembleReply(std::string line) {
    const bool more = !line.empty() && line.back() == '*';
    if (more) line.pop_back();
    if (!line.empty() && line[0] == '*') {
        if (m_replyText.size() + line.size() > kMaxReplyLength) {
            m_replyText.clear();
            throw util::Error("The reply of the server is too long.");
        }
        m_replyText.append(line, 1);
    } else {
        m_replyText = std::move(line);
    }
    if (more) return std::nullopt;

    std::string clear = scrambleText("D", m_sessionKey, m_replyText, false, true);
    // A broker that cannot open the session key answers under the default key.
    if (!clear.empty()) {
        m_sessionKeyRefused = false;
    } else {
        clear = scrambleText("D", "", m_replyText, false, true);
        if (!util::startsWith(clear, "LUMORA_REFUSED;BAD_SESSION_KEY;")) clear.clear();
    }
    m_replyText = std::move(clear);
    if (m_replyText.empty()) return std::nullopt;
    util::logLine('d', "comm_in", maskSecrets(m_replyText));

    Reply r;
    r.text = m_replyText;
    r.f1 = getField(m_replyText, "E", ";", 1);
    r.f2 = getField(m_replyText, "E", ";", 2);
    r.f3 = getField(m_replyText, "E", ";", 3);
    r.f4 = getField(m_replyText, "E", ";", 4);
    // A connect reply makes the link ready (set here, in the order the task read it).
    if ((r.f1 == "LUMORA_USER_CONNECT_REQ" || r.f1 == "LUMORA_ADMIN_CONNECT_REQ") &&
        r.f2 == "OK") {
        m_requestAnswered = true;
        setStatus(LinkState::Ready);
    }
    return r;
}

void BrokerLink::receiveStep() {
    const double now = m_clock.nowDateTime();
    // Times are in days, so 1.0 is the one-day limit. A programStart of 0 turns the rule off.
    if (m_setup.programStart > 0 && now - m_setup.programStart > 1.0) {
        m_events.requestClose();
        return;
    }
    if (m_buttonDisabled && now - m_connectDisabledAt > 8 * util::kOneSecond) {
        m_buttonDisabled = false;
        m_events.enableConnectButton();
    }

    // Taken out under the lock but dispatched without it: a handler may block in a message box,
    // and the task must still be able to queue jobs and replies.
    std::optional<Reply> reply;
    {
        std::scoped_lock guard(m_queueLock);
        if (m_replies.empty()) return;
        reply = std::move(m_replies.front());
        m_replies.pop_front();
    }
    try {
        dispatch(*reply);
    } catch (const std::exception& e) {
        reportLinkError("recv: ", e.what());
        // Closes on purpose, so an error while handling a reply ends in Idle and not in a planned
        // retry.
        disconnectBroker();
    }
}

void BrokerLink::dispatch(const Reply& r) {
    if (r.f1 == "LUMORA_USER_CONNECT_REQ" || r.f1 == "LUMORA_ADMIN_CONNECT_REQ") {
        if (r.f2 == "NOT_GOOD_VERSION") {
            m_events.showMessage(kOldVersionText);
            m_events.requestClose();
            return;
        }
        if (r.f2 != "OK") return;
        if (r.f1 == "LUMORA_USER_CONNECT_REQ") {
            setConnectionId(r.f3);
            m_repeaterPollCount = 0;
            m_events.onUserConnectOk(r.f3);
            return;
        }
        const double local = util::parseDateTime(clearLineStamp(m_clock.nowDateTime())).value_or(0);
        const auto brokerTime = util::parseDateTime(r.f4);
        {
            std::scoped_lock guard(m_stateLock);
            m_defaultRepeater = r.f3;
            if (brokerTime) m_serverTimeOffset = local - *brokerTime;
        }
        m_events.onAdminConnectOk(r.f3);
    } else if (r.f1 == "LUMORA_USER_REPEATER_REQ") {
        if (r.f2.empty()) return;
        {
            std::scoped_lock guard(m_stateLock);
            m_repeaterHost = r.f2;
            m_clientAuthPublicKey = r.f4;
            m_supporterName = r.f3;
        }
        m_events.onRepeaterAssigned(r.f2, r.f4);
    } else if (r.f1 == "LUMORA_ADMIN_REPEATER_SET") {
        if (r.f2 == "ID_OK") {
            m_events.onIdOk(r.f3);
            disconnectBroker();
        } else if (r.f2 == "ID_BAD") {
            m_events.showMessage("Sorry, this connection ID is invalid.");
            m_events.onIdBad();
        } else if (r.f2 == "ID_BUSY") {
            m_events.showMessage(kPartnerBusyMessage);
            m_events.onIdBad();
        }
    } else if (r.f1 == "LUMORA_USER_RECORDING") {
        if (r.f2 == "1" || r.f2 == "0") m_events.onPartnerRecording(r.f2 == "1");
    } else if (r.f1 == "LUMORA_ADMIN_SESSION_END") {
        if (!r.f3.empty()) m_events.onSessionEndKnown(r.f3, sessionEnderOf(r.f2));
    } else if (r.f1 == "GET_REPORT") {
        if (r.f2 == "OK") {
            // The payload is everything after the second ";".
            const size_t first = r.text.find(';');
            const size_t second = r.text.find(';', first + 1);
            const std::string payload =
                second == std::string::npos ? std::string() : util::trim(r.text.substr(second + 1));
            ReportOptions options;
            options.useLocalTime = m_events.reportUseLocalTime();
            options.utcOffsetHours = m_setup.utcOffsetHours;
            options.serverTimeShift = serverTimeOffset();
            m_events.onReport(parseReportPayload(payload, options));
        } else if (r.f2 == "NO") {
            m_events.showMessage("Report error: " + r.f3);
        }
    }
}

// Asks at ticks 20, 40 and so on up to 180, then pauses until tick 481, asks and sets the count
// back to 180. At one tick a second that is every 20 seconds for three minutes, then about every
// five minutes. Without an ID nothing is counted.
bool BrokerLink::pollRepeaterStep() {
    if (connectionId().empty()) return false;
    if (!repeaterHost().empty()) return true;
    int count = ++m_repeaterPollCount;
    bool poll = count <= 180 && count % 20 == 0;
    if (count > 480) {
        poll = true;
        m_repeaterPollCount = 180;
    }
    if (poll) requestAssignedRepeater();
    return false;
}

void BrokerLink::resumeRepeaterPoll() {
    {
        std::scoped_lock guard(m_stateLock);
        m_repeaterHost.clear();
        m_clientAuthPublicKey.clear();
        m_supporterName.clear();
    }
    m_repeaterPollCount = 0;
    requestAssignedRepeater();
}

// ---- state --------------------------------------------------------------------------------

std::string BrokerLink::connectionId() const {
    std::scoped_lock g(m_stateLock);
    return m_connectionId;
}
void BrokerLink::setConnectionId(const std::string& id) {
    std::scoped_lock g(m_stateLock);
    m_connectionId = id;
}
std::string BrokerLink::brokerHost() const {
    std::scoped_lock g(m_stateLock);
    return m_brokerHost;
}
void BrokerLink::setBrokerHost(const std::string& host) {
    std::scoped_lock g(m_stateLock);
    m_brokerHost = host;
}
std::string BrokerLink::repeaterHost() const {
    std::scoped_lock g(m_stateLock);
    return m_repeaterHost;
}
void BrokerLink::setRepeaterHost(const std::string& host) {
    std::scoped_lock g(m_stateLock);
    m_repeaterHost = host;
}
std::string BrokerLink::defaultRepeater() const {
    std::scoped_lock g(m_stateLock);
    return m_defaultRepeater;
}
std::string BrokerLink::clientAuthPublicKey() const {
    std::scoped_lock g(m_stateLock);
    return m_clientAuthPublicKey;
}
std::string BrokerLink::supporterName() const {
    std::scoped_lock g(m_stateLock);
    return m_supporterName;
}
std::string BrokerLink::clientAuthPrivateKey() const {
    std::scoped_lock g(m_stateLock);
    return m_clientAuthPrivateKey;
}
void BrokerLink::setClientAuthPublicKey(const std::string& key) {
    std::scoped_lock g(m_stateLock);
    m_clientAuthPublicKey = key;
}
double BrokerLink::serverTimeOffset() const {
    std::scoped_lock g(m_stateLock);
    return m_serverTimeOffset;
}
std::string BrokerLink::macAddress() const {
    std::scoped_lock g(m_stateLock);
    return m_macAddress;
}
// Needs no lock, because the setup is not changed after construction.
std::string BrokerLink::registeredTo() const { return m_setup.registeredTo; }
bool BrokerLink::linkIsIpv6() const {
    std::scoped_lock g(m_stateLock);
    return m_linkIpv6;
}
int BrokerLink::linkPort() const {
    std::scoped_lock g(m_stateLock);
    return m_linkPort;
}

std::string BrokerLink::maskSecrets(const std::string& line) {
    std::string out = line;
    const size_t pem = out.find("PRIVATE KEY");
    // Keeps the text up to the first ";" and hides the rest. Without a ";" npos + 1 wraps to 0,
    // and "***" alone is left.
    if (pem != std::string::npos) return out.substr(0, out.find(';') + 1) + "***";
    if (util::startsWith(out, "LUMORA_ADMIN_REPEATER_SET;")) {
        // Field 8 is the own repeater's encryption key.
        size_t pos = 0;
        // Seven steps from ";" to ";" end on the one in front of field 8; a line with fewer fields
        // gives npos and stays as it is.
        for (int i = 0; i < 7 && pos != std::string::npos; ++i) pos = out.find(';', pos + 1);
        if (pos != std::string::npos) {
            const size_t end = out.find(';', pos + 1);
            // The field reaches to the next ";" or the end of the line: with ";" at 50 and 54 its
            // length is 3. An empty field is left empty, so the log shows that no key was given.
            const size_t len = (end == std::string::npos ? out.size() : end) - pos - 1;
            if (len > 0) out.replace(pos + 1, len, "***");
        }
    }
    return out;
}

}  // namespace broker
