// The broker link: one TCP connection to the central broker over which the program sends
// scrambled one-line commands and reads replies. Owned by the main window for the whole run.
// Used by the UI thread (receive step, polls, commands) and by the start-up task it starts;
// one recursive lock serialises them on the connection. Replies are delivered to a
// BrokerEvents implementation on the calling (UI) thread; messages raised by the start-up
// task go through the UiDispatcher.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/broker/ReportTable.h"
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
    // Supporter: the partner ID is unknown (the message has been shown).
    virtual void onIdBad() = 0;
    virtual void onReport(ReportTable table) = 0;
    // A message box (showInfoBox). May block until the user closes it.
    virtual void showMessage(const std::string& text) = 0;
    virtual void showToast(const std::string& text, int ms) = 0;
    virtual bool mainWindowActive() = 0;
    // The program must end (old version, one day of running).
    virtual void requestClose() = 0;
    // "Connect to partner" may be enabled again.
    virtual void enableConnectButton() = 0;
    // The reports window's local-time option.
    virtual bool reportUseLocalTime() = 0;
};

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
    // address before the supporter's connect request when the known one is empty.
    BrokerLink(BrokerLinkSetup setup, net::Resolver& resolver, util::Clock& clock,
               util::UiDispatcher& dispatcher, BrokerEvents& events,
               std::function<std::string()> macReader = {});
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Ensures the link is up (new connection: new session key sealed for the broker). With
    // reconnect false only reports whether it is connected.
    bool connectToBroker(bool reconnect);
    // Frames, scrambles and writes one command; false when nothing was written.
    bool sendCommand(const std::string& command, bool reconnect);
    // Commands of the supporter and the windows; each is false when nothing was written.
    // Asks the broker to bring the partner with this ID to repeater (with the own repeater's
    // key, or empty); the broker answers ID_OK or ID_BAD (onIdOk / onIdBad).
    bool requestPartnerAtRepeater(const std::string& partnerId, const std::string& repeater,
                                  const std::string& repeaterKey);
    // Supported person: asks whether a supporter has been assigned to the own ID (the reply
    // arrives through onRepeaterAssigned).
    bool requestAssignedRepeater();
    // The partner's ID (or the own one) is no longer in use.
    bool deleteConnectionId(const std::string& id);
    // Asks for the connection report named reportName; the reply arrives through onReport.
    bool requestReport(const std::string& reportName);
    // Port the repeaters listen on for supporters.
    int repeaterPort() const { return m_setup.endpoints.repeaterPort; }

    // Chooses brokerHost from the configured host or the built-in list and probes it.
    void chooseBrokerHost();
    // Probes one broker host (connect, read "Welcome"); may rewrite host to the address used.
    bool probeBroker(std::string& host, bool newConnection);
    // Probes a repeater host on the repeater port; sets repeaterIpv6 on success.
    bool probeRepeater(const std::string& host);
    // Clears defaultRepeater and starts the start-up task (key pair, host selection, connect
    // request). The caller enables its receive timer.
    void startBrokerSession();
    // Waits for the start-up task (tests and shutdown).
    void waitForStartup();
    // The receive and dispatch step, every 500 ms on the UI thread; never waits longer than
    // 500 ms for a line and skips the tick while the start-up task holds the link.
    void receiveStep();
    // One tick of the supported person's repeater poll (every 1000 ms). True once the broker
    // has named a repeater: the local screen-sharing server may start.
    bool pollRepeaterStep();
    void disconnectBroker();
    void recreateConnection();

    // The program is ending: no more connects, probes or messages.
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
    bool connectClient(net::TcpClient& client, const std::string& host, int port, bool ipv6);
    bool tryConnect(net::TcpClient& client, const std::string& host, bool ipv6);
    bool usable(const std::string& address) const { return !address.empty() && address != "0"; }
    std::optional<Reply> readReply();
    void dispatch(const Reply& reply);
    void reportLinkError(const std::string& prefix, const std::string& text);
    void startupTask();
    void networkError(const std::string& text);

    BrokerLinkSetup m_setup;
    net::Resolver& m_resolver;
    util::Clock& m_clock;
    util::UiDispatcher& m_dispatcher;
    BrokerEvents& m_events;
    std::function<std::string()> m_macReader;
    crypto::Rsa m_brokerKey;
    crypto::Rsa m_clientAuth;
    std::atomic<bool> m_terminating{false};
    std::atomic<bool> m_repeaterIpv6{false};
    std::atomic<int> m_defaultPort;
    std::atomic<int> m_repeaterPollCount{0};
    std::atomic<double> m_connectDisabledAt{0};
    std::atomic<bool> m_buttonDisabled{false};

    // Guarded by m_linkLock (held across network I/O; the UI thread only try-locks it in the
    // receive step):
    mutable std::recursive_mutex m_linkLock;
    std::unique_ptr<net::TcpClient> m_connection;
    bool m_hostSelected = false;
    std::string m_sessionKey;
    std::string m_replyText;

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

    std::mutex m_taskLock;  // guards starting and joining the tasks below
    std::atomic<bool> m_errorTaskRunning{false};
    std::atomic<bool> m_startupRunning{false};
    std::jthread m_errorTask;
    std::jthread m_startupTask;  // declared last: joined first
};

}  // namespace broker
