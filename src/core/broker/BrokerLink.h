// The broker link: one TCP connection to the central broker over which the program sends
// scrambled one-line commands and reads replies. Owned by the main window for the whole run.
// The connection belongs to the link's own task: commands, host selection, the start-up
// request and reading are jobs queued to it, so no caller ever waits on the network and no
// lock is held across I/O. Replies read by the task wait in a queue until the caller's
// receive step dispatches them to BrokerEvents on the caller's (UI) thread; link states and
// messages raised by the task go through the UiDispatcher.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/broker/ReportTable.h"
#include "core/broker/SessionEnder.h"
#include "core/crypto/Rsa.h"
#include "core/net/Resolver.h"
#include "core/net/TcpClient.h"
#include "core/util/Clock.h"
#include "core/util/UiDispatcher.h"

namespace broker {

// What the main window does with the broker's replies. Called on the UI thread.
class BrokerEvents {
public:
    virtual ~BrokerEvents() = default;
    // Supported person: the broker assigned this machine's ID; the repeater poll starts.
    virtual void onUserConnectOk(const std::string& id) = 0;
    // Supporter: the connect reply named the default repeater.
    virtual void onAdminConnectOk(const std::string& repeater) = 0;
    // Supported person: the broker named a repeater and the supporter's public key.
    virtual void onRepeaterAssigned(const std::string& repeater, const std::string& pubkey) = 0;
    // Supporter: the partner exists; open the remote-screen window. The link is closed after.
    virtual void onIdOk(const std::string& partnerVersion) = 0;
    // Supporter: the broker refused the request, the partner ID being unknown (ID_BAD) or the
    // partner already in a session (ID_BUSY); the message has been shown.
    virtual void onIdBad() = 0;
    virtual void onReport(ReportTable table) = 0;
    // Supported person: the supporter started (true) or stopped (false) recording the session.
    virtual void onPartnerRecording(bool on) { (void)on; }
    // Supporter: the broker's answer to who ended the session with partnerId.
    virtual void onSessionEndKnown(const std::string& partnerId, SessionEnder who) {
        (void)partnerId;
        (void)who;
    }
    // A message box (showInfoBox). May block until the user closes it.
    virtual void showMessage(const std::string& text) = 0;
    virtual void showToast(const std::string& text, int ms) = 0;
    virtual bool mainWindowActive() = 0;
    // The program must end (old version, one day of running).
    virtual void requestClose() = 0;
    // The link's state changed (posted by the link's task).
    virtual void onLinkStatus(const struct LinkStatus& status) { (void)status; }
    // The link failed ("Network error:" ...). Each failure is reported; the window decides
    // how (by default a message box).
    virtual void onLinkFailure(const std::string& message) { showMessage(message); }
    // "Connect to partner" may be enabled again.
    virtual void enableConnectButton() = 0;
    // The reports window's local-time option.
    virtual bool reportUseLocalTime() = 0;
};

// Where the link stands, for the main window's status line.
enum class LinkState {
    Idle,        // not started, or closed on purpose (during a session); reopened on demand
    Connecting,  // choosing the host, connecting or waiting for the connect reply
    Ready,       // connected and the connect request answered
    Failed,      // no link; the next attempt is due at retryAtMs
};

struct LinkStatus {
    LinkState state = LinkState::Idle;
    int64_t retryAtMs = 0;  // Failed: when the next attempt starts (the link's clock, nowMs)
    std::string error;      // Failed: what went wrong
};

// What the link reports when the broker cannot open the session key sealed with the broker key
// from keyFile (empty: the built-in key): the key belongs to another broker.
std::string sessionKeyRefusedMessage(const std::string& keyFile);

// What the link reports when it cannot reach the broker at host:port: the error and advice
// ("Please check the internet ", or for a broker on this computer, to check that it runs).
std::string networkErrorMessage(const std::string& error, const std::string& host, int port);

// What the link throws when the broker key from keyFile (empty: the built-in key) cannot be
// loaded; reason is the key wrapper's own text (Rsa::lastError).
std::string brokerKeyUnusableMessage(const std::string& keyFile, const std::string& reason);

// Pauses between attempts after a failure, growing: 5, 10, 20, 40, then 60 s.
int64_t retryDelayMs(int failures);

// Built-in endpoints; the defaults come from the build configuration.
struct BrokerEndpoints {
    std::string primary, fallback, lastResort, ipv4, ipv6;
    int fallbackPort = 443;
    int repeaterPort = 5901;
    static BrokerEndpoints builtIn();
};

struct BrokerLinkSetup {
    bool supportedEdition = false;       // supported-person edition
    std::string configuredHost;            // configured broker host, empty for the built-in list
    int defaultPort = 5555;
    std::string brokerKeyPem;        // PKCS#1 public key sealing the session key
    std::string brokerKeyFile;       // the file brokerKeyPem came from; empty: the built-in key
    std::string programVersion = "2.5";
    std::string platformTag;
    std::string computerName;
    std::string macAddress;
    std::string registeredTo;
    BrokerEndpoints endpoints = BrokerEndpoints::builtIn();
    int connectTimeoutMs = 10000;
    int readTimeoutMs = 10000;
    double programStart = 0;            // program start, days since 1899-12-30 (local)
    int utcOffsetHours = 0;
};

class BrokerLink {
public:
    // All references are borrowed and must outlive the link. macReader re-reads the MAC
    // address before the supporter's connect request when the known one is empty. Throws
    // brokerKeyUnusableMessage's text when setup.brokerKeyPem cannot be loaded.
    BrokerLink(BrokerLinkSetup setup, net::Resolver& resolver, util::Clock& clock,
               util::UiDispatcher& dispatcher, BrokerEvents& events,
               std::function<std::string()> macReader = {});
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Commands: queued to the link's task, which connects first when reconnect is set (new
    // connection: new session key sealed for the broker). Any thread; never waits. False only
    // when the program is ending.
    bool sendCommand(const std::string& command, bool reconnect);
    // Asks the broker to bring the partner with this ID to repeater (with the own repeater's
    // key, or empty); the broker answers ID_OK (onIdOk), ID_BAD or ID_BUSY (onIdBad).
    bool requestPartnerAtRepeater(const std::string& partnerId, const std::string& repeater,
                                  const std::string& repeaterKey);
    // Supported person: asks whether a supporter has been assigned to the own ID (the reply
    // arrives through onRepeaterAssigned).
    bool requestAssignedRepeater();
    // The partner's ID (or the own one) is no longer in use.
    bool deleteConnectionId(const std::string& id);
    // Supporter: a recording of the session with partnerId started (on) or ended; the broker
    // tells the partner's program. A broker that does not know the command refuses it, which
    // the link ignores.
    bool announceRecording(const std::string& partnerId, bool on);
    // Supporter: asks who ended the session with partnerId; the answer arrives through
    // onSessionEndKnown (an older broker gives none).
    bool askWhoEndedSession(const std::string& partnerId);
    // Supported person: the user ends the running session. Sends the own ID's end and waits
    // up to waitMs for it to be written (the screen sharing ends right after, and the broker
    // must hear it first); true when it was written. Never call it on the link's task.
    bool tellSessionEnded(int waitMs);
    // Asks for the connection report named reportName; the reply arrives through onReport.
    bool requestReport(const std::string& reportName);
    // Runs job on the link's task after the jobs queued before it (work that probes or sends,
    // such as choosing the repeater). job must not throw.
    void post(std::function<void()> job);
    // Port the repeaters listen on for supporters.
    int repeaterPort() const { return m_setup.endpoints.repeaterPort; }

    // With reconnect false: whether the link is up now (any thread, never waits). With
    // reconnect true: makes sure it is up and waits for the outcome; never call that on the
    // UI thread (tests, command-line tools).
    bool connectToBroker(bool reconnect);
    // Chooses brokerHost from the configured host or the built-in list and probes it; waits
    // for the outcome (not on the UI thread).
    void chooseBrokerHost();
    // Probes a repeater host on the repeater port; sets repeaterIpv6 on success. Waits up to
    // the connect time-out: call it from the link's task or another background thread.
    bool probeRepeater(const std::string& host);
    // Clears defaultRepeater and queues the start-up job (key pair, host selection, connect
    // request). The caller enables its receive timer.
    void startBrokerSession();
    // Wait until the jobs queued so far have run (tests and tools; not the UI thread).
    void waitForStartup();
    void waitForJobs();
    // The receive and dispatch step, every 500 ms on the caller's thread: the one-day and
    // button rules, then at most one reply that the task has read. Never waits.
    void receiveStep();
    // One tick of the supported person's repeater poll (every 1000 ms). True once the broker
    // has named a repeater: the local screen-sharing server may start.
    bool pollRepeaterStep();
    // Supported person: the launch for the last assignment ended without a supporter. Forgets
    // the assignment and asks the broker again at once (which also reopens the link, so that
    // the next assignment arrives as soon as a supporter asks); the poll starts over.
    void resumeRepeaterPoll();
    // Closes the link on purpose (no failure, no retry); queued after earlier commands.
    void disconnectBroker();
    void recreateConnection();
    // The state last reported through onLinkStatus.
    LinkStatus linkStatus() const;
    // The broker refused the session key of the last connection (sessionKeyRefusedMessage
    // has been reported); waiting for its connect reply is pointless.
    bool sessionKeyRefused() const { return m_sessionKeyRefused; }

    // The program is ending: no more host selection, retries or messages; commands still
    // queued go out (reconnecting if needed) until the link is destroyed, which ends any
    // wait on the network at once.
    void setTerminating();
    // "Connect to partner" was disabled now; the receive step enables it after 8 seconds.
    void noteConnectButtonDisabled();

    // State shared with the windows. Each access takes a short lock.
    std::string connectionId() const;
    void setConnectionId(const std::string& id);
    std::string brokerHost() const;
    void setBrokerHost(const std::string& host);
    std::string repeaterHost() const;
    void setRepeaterHost(const std::string& host);
    std::string defaultRepeater() const;
    bool repeaterIpv6() const { return m_repeaterIpv6; }
    std::string clientAuthPublicKey() const;
    // Supported person: the third field of the broker's repeater answer, which a broker may
    // fill with the supporter's computer name; empty when it does not.
    std::string supporterName() const;
    std::string clientAuthPrivateKey() const;
    void setClientAuthPublicKey(const std::string& key);
    double serverTimeOffset() const;
    int repeaterPollCount() const { return m_repeaterPollCount; }
    std::string macAddress() const;
    std::string registeredTo() const;
    int defaultPort() const { return m_defaultPort; }
    // True when the open link runs over IPv6.
    bool linkIsIpv6() const;
    // Port of the link's current or last connection.
    int linkPort() const;

    // The command text as it may be logged: the repeater key and private keys masked.
    static std::string maskSecrets(const std::string& line);

private:
    struct Reply {
        std::string text;  // clear reply
        std::string f1, f2, f3, f4;
    };
    // Everything below marked "task" runs on the link's task only.
    void taskLoop(std::stop_token stop);
    void enqueue(std::function<void()> job);
    bool onTask() const;
    void runOnTaskAndWait(const std::function<void()>& job);
    bool connectNow(bool reconnect);                       // task
    bool sendNow(const std::string& command, bool reconnect);  // task
    void closeNow();                                       // task
    void chooseBrokerHostNow();                            // task
    bool probeBroker(std::string& host);                   // task
    void readAvailable();                                  // task
    void retryNow();                                       // task
    void linkFailed(const std::string& text);              // task
    void setStatus(LinkState state, const std::string& error = {});
    bool connectClient(net::TcpClient& client, const std::string& host, int port, bool ipv6);
    bool tryConnect(net::TcpClient& client, const std::string& host, bool ipv6);
    bool usable(const std::string& address) const { return !address.empty() && address != "0"; }
    std::optional<Reply> assembleReply(std::string line);  // task
    void dispatch(const Reply& reply);
    void reportLinkError(const std::string& prefix, const std::string& text);
    void startupTask();
    void networkError(const std::string& text);  // task

    BrokerLinkSetup m_setup;
    net::Resolver& m_resolver;
    util::Clock& m_clock;
    util::UiDispatcher& m_dispatcher;
    BrokerEvents& m_events;
    std::function<std::string()> m_macReader;
    crypto::Rsa m_brokerKey;
    crypto::Rsa m_clientAuth;  // task
    std::atomic<bool> m_terminating{false};
    std::atomic<bool> m_repeaterIpv6{false};
    std::atomic<int> m_defaultPort;
    std::atomic<int> m_repeaterPollCount{0};
    std::atomic<double> m_connectDisabledAt{0};
    std::atomic<bool> m_buttonDisabled{false};
    std::atomic<bool> m_linkUp{false};         // the connection is open (as the task saw it)
    std::atomic<bool> m_requestAnswered{false};  // the connect request had its reply
    std::atomic<bool> m_startupQueued{false};
    std::atomic<bool> m_sessionKeyRefused{false};
    std::atomic<int64_t> m_retryAtMs{0};       // 0: no attempt planned

    // Owned by the link's task (no lock): the connection and what belongs to it.
    std::unique_ptr<net::TcpClient> m_connection;
    bool m_hostSelected = false;
    std::string m_sessionKey;
    std::string m_replyText;
    int m_failures = 0;  // failed attempts since the link was last up

    // Guarded by m_stateLock (never held across I/O or callbacks):
    mutable std::mutex m_stateLock;
    std::string m_brokerHost;
    std::string m_connectionId;
    std::string m_defaultRepeater;
    std::string m_repeaterHost;
    std::string m_clientAuthPublicKey;
    std::string m_supporterName;
    std::string m_clientAuthPrivateKey;
    std::string m_macAddress;
    double m_serverTimeOffset = 0;
    bool m_linkIpv6 = false;
    int m_linkPort = 0;
    LinkStatus m_status;
    bool m_closing = false;  // the destructor runs: no new network waits
    net::TcpClient* m_waitingClient = nullptr;  // the client the task waits on now (closed
                                                 // by the destructor so that the wait ends)

    // Guarded by m_queueLock:
    std::mutex m_queueLock;
    std::condition_variable_any m_queueChanged;
    std::deque<std::function<void()>> m_jobs;
    std::deque<Reply> m_replies;
    bool m_taskEnded = false;
    std::jthread m_task;  // declared last: joined first
};

}  // namespace broker
