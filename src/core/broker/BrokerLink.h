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
#include "core/crypto/ExtendedSSL.h"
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
    // A message box (mb_info). May block until the user closes it.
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
    bool user_version = false;       // supported-person edition
    std::string reg_host;            // configured broker host, empty for the built-in list
    int def_port = 5555;
    std::string brokerKeyPem;        // PKCS#1 public key sealing the session key
    std::string prg_ver = "2.5";
    std::string platform_tag;
    std::string pc_name;
    std::string mac_addr;
    std::string reg_to;
    BrokerEndpoints endpoints = BrokerEndpoints::builtIn();
    int connectTimeoutMs = 10000;
    int readTimeoutMs = 10000;
    double prg_start = 0;            // program start, days since 1899-12-30 (local)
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
    bool connect_to_server(bool reconnect);
    // Frames, scrambles and writes one command; false when nothing was written.
    bool send_to_server(const std::string& mit, bool check_connect);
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

    // Chooses pr_host from the configured host or the built-in list and probes it.
    void server_init();
    // Probes one broker host (connect, read "Welcome"); may rewrite host to the address used.
    bool test_server(std::string& host, bool new_obj);
    // Probes a repeater host on the repeater port; sets repeater_ipv6 on success.
    bool test_repeater(const std::string& host);
    // Clears tarnwick_repeater and starts the start-up task (key pair, host selection, connect
    // request). The caller enables its receive timer.
    void send_init();
    // Waits for the start-up task (tests and shutdown).
    void waitForStartup();
    // The receive and dispatch step, every 500 ms on the UI thread; never waits longer than
    // 500 ms for a line and skips the tick while the start-up task holds the link.
    void Timer_rcvTimer();
    // One tick of the supported person's repeater poll (every 1000 ms). True once the broker
    // has named a repeater: the local screen-sharing server may start.
    bool Timer_vncTimer();
    void aClient_disconnect();
    void aClient_iohandler_recreate();

    // The program is ending: no more connects, probes or messages.
    void setTerminating();
    // "Connect to partner" was disabled now; the receive step enables it after 8 seconds.
    void noteConnectButtonDisabled();

    // State shared with the windows. Each access takes a short lock.
    std::string conn_id() const;
    void set_conn_id(const std::string& id);
    std::string pr_host() const;
    void set_pr_host(const std::string& host);
    std::string pr_repeater() const;
    void set_pr_repeater(const std::string& host);
    std::string tarnwick_repeater() const;
    bool repeater_ipv6() const { return m_repeater_ipv6; }
    std::string cauthpubkey() const;
    std::string cauthprikey() const;
    void set_cauthpubkey(const std::string& key);
    double server_ido_eltol() const;
    int user_rep_req_szamol() const { return m_user_rep_req_szamol; }
    std::string mac_addr() const;
    std::string reg_to() const;
    int def_port() const { return m_def_port; }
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
    bool try_connect(net::TcpClient& client, const std::string& host, bool ipv6);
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
    TCustomRSA m_brokerKey;
    TCustomRSA m_clientAuth;
    std::atomic<bool> m_terminating{false};
    std::atomic<bool> m_repeater_ipv6{false};
    std::atomic<int> m_def_port;
    std::atomic<int> m_user_rep_req_szamol{0};
    std::atomic<double> m_btn_enged{0};
    std::atomic<bool> m_buttonDisabled{false};

    // Guarded by m_linkLock (held across network I/O; the UI thread only try-locks it in the
    // receive step):
    mutable std::recursive_mutex m_linkLock;
    std::unique_ptr<net::TcpClient> aClient;
    bool server_select_was = false;
    std::string ckey;
    std::string valasz;

    // Guarded by m_stateLock (never held across I/O or callbacks):
    mutable std::mutex m_stateLock;
    std::string m_pr_host;
    std::string m_conn_id;
    std::string m_tarnwick_repeater;
    std::string m_pr_repeater;
    std::string m_cauthpubkey;
    std::string m_cauthprikey;
    std::string m_mac_addr;
    double m_server_ido_eltol = 0;
    bool m_linkIpv6 = false;
    int m_linkPort = 0;

    std::mutex m_taskLock;  // guards starting and joining the tasks below
    std::atomic<bool> m_errorTaskRunning{false};
    std::atomic<bool> m_startupRunning{false};
    std::jthread m_errorTask;
    std::jthread aTask;  // declared last: joined first
};

}  // namespace broker
