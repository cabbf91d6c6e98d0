#include "core/broker/BrokerLink.h"

#include <arpa/inet.h>

#include "core/BuildConfig.h"
#include "core/broker/BrokerText.h"
#include "core/util/DateTime.h"
#include "core/util/Log.h"
#include "core/util/Strings.h"

namespace broker {
namespace {

constexpr size_t kMaxLineLength = 10485760;      // reports arrive as one long line
constexpr size_t kMaxReplyLength = 4 * kMaxLineLength;  // continued replies are bounded too
constexpr int kLineWaitMs = 500;
const char* const kOldVersionText = "Sorry, your version is old. Please download a newer version.";

bool isIpLiteral(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool onlyZeroMac(const std::string& mac) {
    return mac.find_first_not_of("0-:.") == std::string::npos;
}

std::string clearLineStamp(double now) {
    // Always date and time, also at midnight: the broker reads a fixed-width stamp.
    return util::formatDate(now) + " " + util::formatTime(now);
}

}  // namespace

BrokerEndpoints BrokerEndpoints::builtIn() {
    BrokerEndpoints e;
    e.primary = build_config::kBrokerHostPrimary;
    e.fallback = build_config::kBrokerHostFallback;
    e.lastResort = build_config::kBrokerHostLast;
    e.ipv4 = build_config::kBrokerIpv4;
    e.ipv6 = build_config::kBrokerIpv6;
    return e;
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
      m_def_port(m_setup.def_port > 0 ? m_setup.def_port : 5555),
      aClient(std::make_unique<net::TcpClient>()) {
    m_mac_addr = m_setup.mac_addr;
    m_brokerKey.LoadPubKeyFromMem(
        std::vector<uint8_t>(m_setup.brokerKeyPem.begin(), m_setup.brokerKeyPem.end()),
        crypto::kPkcs1PublicKey);
    aClient->setConnectTimeoutMs(m_setup.connectTimeoutMs);
    aClient->setReadTimeoutMs(m_setup.readTimeoutMs);
    aClient->setPort(m_def_port);
}

BrokerLink::~BrokerLink() {
    m_terminating = true;
    aClient->close();  // a blocked read of a task returns at once
    // The tasks are joined outside m_taskLock: a task that fails may still need it to report.
    std::jthread startup, error;
    {
        std::scoped_lock guard(m_taskLock);
        startup = std::move(aTask);
        error = std::move(m_errorTask);
    }
    if (startup.joinable()) startup.join();
    if (error.joinable()) error.join();
}

void BrokerLink::setTerminating() { m_terminating = true; }

void BrokerLink::noteConnectButtonDisabled() {
    m_btn_enged = m_clock.nowDateTime();
    m_buttonDisabled = true;
}

// ---- connection ---------------------------------------------------------------------------

bool BrokerLink::connectClient(net::TcpClient& client, const std::string& host, int port,
                               bool ipv6) {
    std::string address = host;
    if (!isIpLiteral(host)) {
        address = m_resolver.resolve_host(host, ipv6);
        if (!usable(address)) throw net::SocketError("Host not found: " + host);
    }
    client.close();
    client.setHost(address);
    client.setPort(port);
    client.setIpVersion(ipv6 ? net::IpVersion::V6 : net::IpVersion::V4);
    client.connect();
    if (&client == aClient.get()) {
        std::scoped_lock guard(m_stateLock);
        m_linkIpv6 = ipv6;
        m_linkPort = port;
    }
    return true;
}

bool BrokerLink::connect_to_server(bool reconnect) {
    std::scoped_lock link(m_linkLock);
    const std::string host = pr_host();
    if (m_terminating || host.empty()) return false;
    util::set_last_step("TCP connecting...");

    if (!(server_select_was && reconnect)) {
        bool up = false;
        try {
            up = aClient->connected();
        } catch (const std::exception&) {
        }
        if (up) return true;
        aClient_disconnect();
    }
    if (!reconnect) return false;

    try {
        util::log_line('d', "comm", "connect to server:" + host);
        bool ready = server_select_was && aClient->connected();
        if (!ready) connectClient(*aClient, host, linkPort() ? linkPort() : m_def_port.load(),
                                  util::contains(host, ":") || linkIsIpv6());
        server_select_was = false;
        aClient->setMaxLineLength(kMaxLineLength);
        ckey.clear();
        const std::string key = util::random_string(32);
        if (!send_to_server("SESSION_KEY;" + m_brokerKey.EncryptString(key), false)) return false;
        ckey = key;
        util::set_last_step("");
        return true;
    } catch (const std::exception& e) {
        aClient_disconnect();
        networkError(e.what());
        return false;
    }
}

void BrokerLink::networkError(const std::string& text) {
    if (m_terminating) return;
    std::scoped_lock guard(m_taskLock);
    if (m_terminating || m_errorTaskRunning) return;  // one report at a time
    if (m_errorTask.joinable()) m_errorTask.join();
    m_errorTaskRunning = true;
    m_errorTask = std::jthread([this, text] {
        try {
            const std::string message = "Network error:\n" + text + "\n\nPlease check the internet ";
            // Posted, not waited for: a task blocked on the UI thread could not be joined
            // when the program closes.
            m_dispatcher.post([this, message] { m_events.showMessage(message); });
            if (!m_terminating) server_init();
        } catch (const std::exception& e) {
            util::log_line('e', "comm", std::string("network error task: ") + e.what());
        }
        m_errorTaskRunning = false;
    });
}

bool BrokerLink::send_to_server(const std::string& mit, bool check_connect) {
    std::scoped_lock link(m_linkLock);
    if (check_connect && !connect_to_server(true)) return false;
    util::log_line('d', "comm_out", maskSecrets(mit));
    const std::string clear = clearLineStamp(m_clock.nowDateTime()) + "\xC2\xA4" + mit;
    const std::string wire = titkosit("E", ckey, clear, false, true);
    try {
        aClient->writeLine(wire);
        return true;
    } catch (const std::exception& e) {
        reportLinkError("send: ", e.what());
        aClient_disconnect();
        return false;
    }
}

bool BrokerLink::requestPartnerAtRepeater(const std::string& partnerId,
                                          const std::string& repeater,
                                          const std::string& repeaterKey) {
    return send_to_server("LUMORA_ADMIN_REPEATER_SET;" + partnerId + ";" + repeater + ";" +
                              m_setup.reg_to + ";" + mac_addr() + ";" + m_setup.platform_tag +
                              ";" + cauthpubkey() + ";" + repeaterKey + ";" + m_setup.pc_name,
                          true);
}

bool BrokerLink::requestAssignedRepeater() {
    return send_to_server("LUMORA_USER_REPEATER_REQ;" + conn_id(), true);
}

bool BrokerLink::deleteConnectionId(const std::string& id) {
    return send_to_server("LUMORA_ID_DEL;" + id, true);
}

bool BrokerLink::requestReport(const std::string& reportName) {
    return send_to_server("GET_REPORT;0;0;" + reportName + ";" + m_setup.reg_to, true);
}

void BrokerLink::reportLinkError(const std::string& prefix, const std::string& text) {
    util::log_line('e', "comm", prefix + text);
    if (m_terminating) return;
    m_dispatcher.post([this, prefix, text] {
        if (m_events.mainWindowActive())
            m_events.showToast(text, 3500);
        else
            m_events.showMessage(prefix + text);
    });
}

void BrokerLink::aClient_disconnect() {
    std::scoped_lock link(m_linkLock);
    util::set_last_step("disconnect");
    util::set_last_step("IOHandler <>nil");
    util::set_last_step("IOHandler ib.clear");
    aClient->clearInput();
    util::set_last_step("IOHandler close");
    aClient->close();
    valasz.clear();
    util::log_line('v', "test", "aClient disconnected");
}

void BrokerLink::aClient_iohandler_recreate() {
    std::scoped_lock link(m_linkLock);
    auto fresh = std::make_unique<net::TcpClient>();
    fresh->setConnectTimeoutMs(aClient->connectTimeoutMs());
    fresh->setReadTimeoutMs(aClient->readTimeoutMs());
    fresh->setPort(aClient->port());
    fresh->setIpVersion(aClient->ipVersion());
    aClient->close();
    aClient = std::move(fresh);
    util::log_line('d', "Main", "iohandler recreate");
}

// ---- host selection -----------------------------------------------------------------------

bool BrokerLink::try_connect(net::TcpClient& client, const std::string& host, bool ipv6) {
    bool ok = false;
    try {
        connectClient(client, host, m_def_port, ipv6);
        const auto line = client.readLine(client.readTimeoutMs());
        ok = line && *line == "Welcome";
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok || &client != aClient.get()) client.close();
    return ok;
}

bool BrokerLink::test_server(std::string& host, bool new_obj) {
    if (host.empty() || m_terminating) return false;
    std::scoped_lock link(m_linkLock);
    net::TcpClient temporary;
    temporary.setConnectTimeoutMs(aClient->connectTimeoutMs());
    temporary.setReadTimeoutMs(aClient->readTimeoutMs());
    net::TcpClient& client = new_obj ? temporary : *aClient;

    std::string used = host;
    bool ipv6 = util::contains(used, ":");
    bool ok = try_connect(client, used, ipv6);
    if (!ok && !ipv6) {
        ipv6 = true;
        if (used == m_setup.endpoints.ipv4) used = m_setup.endpoints.ipv6;
        ok = try_connect(client, used, ipv6);
        if (!ok) ipv6 = false;
    }
    if (!ok) return false;
    host = used;
    if (new_obj)
        aClient->setIpVersion(ipv6 ? net::IpVersion::V6 : net::IpVersion::V4);
    else
        server_select_was = true;
    return true;
}

void BrokerLink::server_init() {
    std::scoped_lock link(m_linkLock);
    server_select_was = false;
    const BrokerEndpoints& ep = m_setup.endpoints;
    auto probe = [this](std::string host) {
        const bool ok = test_server(host, false);
        if (ok) set_pr_host(host);
        return ok;
    };

    if (!m_setup.reg_host.empty()) {
        set_pr_host(m_setup.reg_host);
        probe(m_setup.reg_host);
        return;
    }

    std::string host = ep.primary;
    set_pr_host(host);
    std::string p4 = m_resolver.resolve_host(host, false);
    std::string p6 = m_resolver.resolve_host(host, true);
    const std::string f4 = m_resolver.resolve_host(ep.fallback, false);
    const std::string f6 = m_resolver.resolve_host(ep.fallback, true);
    if ((usable(f4) && f4 != p4) || (usable(f6) && f6 != p6)) {
        if ((usable(p4) || usable(p6)) && probe(host)) return;
        host = ep.fallback;
        set_pr_host(host);
        p4 = f4;
        p6 = f6;
    }
    if (!usable(p4) && !usable(p6)) {
        host = ep.ipv4;
        set_pr_host(host);
    }
    if (probe(host)) return;

    const int remembered = m_def_port;
    m_def_port = ep.fallbackPort;
    bool ok = false;
    if (remembered != ep.fallbackPort) {
        try {
            ok = probe(host);
        } catch (...) {
            m_def_port = remembered;
            throw;
        }
    }
    m_def_port = remembered;
    if (ok) return;

    host = ep.lastResort;
    set_pr_host(host);
    if (usable(m_resolver.resolve_host(host, false)) || usable(m_resolver.resolve_host(host, true)))
        probe(host);
}

bool BrokerLink::test_repeater(const std::string& host) {
    if (host.empty() || m_terminating) return false;
    bool ipv6 = util::contains(host, ":");
    for (int attempt = 0; attempt < 2; ++attempt) {
        net::TcpClient probe;
        probe.setConnectTimeoutMs(m_setup.connectTimeoutMs);
        try {
            connectClient(probe, host, m_setup.endpoints.repeaterPort, ipv6);
            probe.close();
            m_repeater_ipv6 = ipv6;
            return true;
        } catch (const std::exception&) {
        }
        if (ipv6) break;
        ipv6 = true;
    }
    return false;
}

// ---- start-up task ------------------------------------------------------------------------

void BrokerLink::send_init() {
    {
        std::scoped_lock guard(m_stateLock);
        m_tarnwick_repeater.clear();
    }
    std::scoped_lock guard(m_taskLock);
    if (m_startupRunning) return;  // the running task sends the connect request anyway
    if (aTask.joinable()) aTask.join();
    m_startupRunning = true;
    aTask = std::jthread([this] {
        try {
            startupTask();
        } catch (const std::exception& e) {
            util::log_line('e', "test", std::string("start-up: ") + e.what());
            if (!m_terminating) {
                const std::string text = e.what();
                m_dispatcher.post([this, text] { m_events.showMessage(text); });
            }
        }
        m_startupRunning = false;
    });
}

void BrokerLink::waitForStartup() {
    // Joined outside m_taskLock: a start-up task whose connect fails takes it to report.
    std::jthread task;
    {
        std::scoped_lock guard(m_taskLock);
        task = std::move(aTask);
    }
    if (task.joinable()) task.join();
}

void BrokerLink::startupTask() {
    if (!m_setup.user_version && (cauthpubkey().empty() || cauthprikey().empty())) {
        util::log_line('d', "test", "4");
        m_clientAuth.KeySize = 2048;
        m_clientAuth.GenKeys();
        util::log_line('d', "test", "5");
        auto noBlanks = [](std::string s) {
            std::erase(s, ' ');
            return s;
        };
        const std::string pub = noBlanks(KeyToHex(m_clientAuth, "", true));
        util::log_line('d', "test", "6");
        const std::string pri = noBlanks(KeyToHex(m_clientAuth, "", false));
        {
            std::scoped_lock guard(m_stateLock);
            m_cauthpubkey = pub;
            m_cauthprikey = pri;
        }
        util::log_line('d', "test", "7");
    }
    if (m_terminating) return;
    std::scoped_lock link(m_linkLock);
    if (pr_host().empty()) server_init();
    util::log_line('d', "test", "14 pr_host:" + pr_host());
    if (m_setup.user_version) {
        send_to_server("LUMORA_USER_CONNECT_REQ;" + m_setup.prg_ver + ";" + m_setup.platform_tag +
                           ";" + m_setup.pc_name,
                       true);
        return;
    }
    std::string mac = mac_addr();
    if (onlyZeroMac(mac) && m_macReader) {
        mac = m_macReader();
        std::scoped_lock guard(m_stateLock);
        m_mac_addr = mac;
    }
    send_to_server("LUMORA_ADMIN_CONNECT_REQ;" + m_setup.prg_ver + ";" + m_setup.reg_to + ";" + mac +
                       ";" + m_setup.platform_tag,
                   true);
}

// ---- receiving ----------------------------------------------------------------------------

std::optional<BrokerLink::Reply> BrokerLink::readReply() {
    if (!connect_to_server(false)) return std::nullopt;
    util::set_last_step("IOHandler empty?");
    size_t waiting = 0;
    try {
        waiting = aClient->available();
    } catch (const std::exception& e) {
        // A failed look at the buffer does not stop the step; the read below reports it.
        util::log_line('e', "comm", std::string("available: ") + e.what());
        waiting = 1;
    }
    if (waiting == 0) return std::nullopt;
    util::set_last_step("IOHandler readln?");
    std::optional<std::string> line = aClient->readLine(kLineWaitMs);
    if (!line) return std::nullopt;

    const bool more = !line->empty() && line->back() == '*';
    if (more) line->pop_back();
    if (!line->empty() && (*line)[0] == '*') {
        if (valasz.size() + line->size() > kMaxReplyLength) {
            valasz.clear();
            throw util::Error("The reply of the server is too long.");
        }
        valasz.append(*line, 1);
    } else {
        valasz = std::move(*line);
    }
    if (more) return std::nullopt;

    valasz = titkosit("D", ckey, valasz, false, true);
    if (valasz.empty()) return std::nullopt;
    util::log_line('d', "comm_in", maskSecrets(valasz));

    Reply r;
    r.text = valasz;
    r.f1 = get_field(valasz, "E", ";", 1);
    r.f2 = get_field(valasz, "E", ";", 2);
    r.f3 = get_field(valasz, "E", ";", 3);
    r.f4 = get_field(valasz, "E", ";", 4);
    return r;
}

void BrokerLink::Timer_rcvTimer() {
    const double now = m_clock.nowDateTime();
    if (m_setup.prg_start > 0 && now - m_setup.prg_start > 1.0) {
        m_events.requestClose();
        return;
    }
    if (m_buttonDisabled && now - m_btn_enged > 8 * util::kOneSecond) {
        m_buttonDisabled = false;
        m_events.enableConnectButton();
    }

    std::optional<Reply> reply;
    {
        std::unique_lock link(m_linkLock, std::try_to_lock);
        if (!link.owns_lock()) return;  // the start-up task is using the link
        try {
            reply = readReply();
        } catch (const std::exception& e) {
            reportLinkError("recv: ", e.what());
            aClient_disconnect();
            return;
        }
    }
    if (!reply) return;
    try {
        dispatch(*reply);
    } catch (const std::exception& e) {
        reportLinkError("recv: ", e.what());
        aClient_disconnect();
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
            set_conn_id(r.f3);
            m_user_rep_req_szamol = 0;
            m_events.onUserConnectOk(r.f3);
            return;
        }
        const double local = util::parseDateTime(clearLineStamp(m_clock.nowDateTime())).value_or(0);
        const auto brokerTime = util::parseDateTime(r.f4);
        {
            std::scoped_lock guard(m_stateLock);
            m_tarnwick_repeater = r.f3;
            if (brokerTime) m_server_ido_eltol = local - *brokerTime;
        }
        m_events.onAdminConnectOk(r.f3);
    } else if (r.f1 == "LUMORA_USER_REPEATER_REQ") {
        if (r.f2.empty()) return;
        {
            std::scoped_lock guard(m_stateLock);
            m_pr_repeater = r.f2;
            m_cauthpubkey = r.f4;
        }
        m_events.onRepeaterAssigned(r.f2, r.f4);
    } else if (r.f1 == "LUMORA_ADMIN_REPEATER_SET") {
        if (r.f2 == "ID_OK") {
            m_events.onIdOk(r.f3);
            aClient_disconnect();
        } else if (r.f2 == "ID_BAD") {
            m_events.showMessage("Sorry, this connection ID is invalid.");
            m_events.onIdBad();
        }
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
            options.serverTimeShift = server_ido_eltol();
            m_events.onReport(parseReportPayload(payload, options));
        } else if (r.f2 == "NO") {
            m_events.showMessage("Report error: " + r.f3);
        }
    }
}

bool BrokerLink::Timer_vncTimer() {
    if (conn_id().empty()) return false;
    if (!pr_repeater().empty()) return true;
    int count = ++m_user_rep_req_szamol;
    bool poll = count <= 180 && count % 20 == 0;
    if (count > 480) {
        poll = true;
        m_user_rep_req_szamol = 180;
    }
    if (poll) requestAssignedRepeater();
    return false;
}

// ---- state --------------------------------------------------------------------------------

std::string BrokerLink::conn_id() const {
    std::scoped_lock g(m_stateLock);
    return m_conn_id;
}
void BrokerLink::set_conn_id(const std::string& id) {
    std::scoped_lock g(m_stateLock);
    m_conn_id = id;
}
std::string BrokerLink::pr_host() const {
    std::scoped_lock g(m_stateLock);
    return m_pr_host;
}
void BrokerLink::set_pr_host(const std::string& host) {
    std::scoped_lock g(m_stateLock);
    m_pr_host = host;
}
std::string BrokerLink::pr_repeater() const {
    std::scoped_lock g(m_stateLock);
    return m_pr_repeater;
}
void BrokerLink::set_pr_repeater(const std::string& host) {
    std::scoped_lock g(m_stateLock);
    m_pr_repeater = host;
}
std::string BrokerLink::tarnwick_repeater() const {
    std::scoped_lock g(m_stateLock);
    return m_tarnwick_repeater;
}
std::string BrokerLink::cauthpubkey() const {
    std::scoped_lock g(m_stateLock);
    return m_cauthpubkey;
}
std::string BrokerLink::cauthprikey() const {
    std::scoped_lock g(m_stateLock);
    return m_cauthprikey;
}
void BrokerLink::set_cauthpubkey(const std::string& key) {
    std::scoped_lock g(m_stateLock);
    m_cauthpubkey = key;
}
double BrokerLink::server_ido_eltol() const {
    std::scoped_lock g(m_stateLock);
    return m_server_ido_eltol;
}
std::string BrokerLink::mac_addr() const {
    std::scoped_lock g(m_stateLock);
    return m_mac_addr;
}
std::string BrokerLink::reg_to() const { return m_setup.reg_to; }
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
    if (pem != std::string::npos) return out.substr(0, out.find(';') + 1) + "***";
    if (util::startsWith(out, "LUMORA_ADMIN_REPEATER_SET;")) {
        // Field 8 is the own repeater's encryption key.
        size_t pos = 0;
        for (int i = 0; i < 7 && pos != std::string::npos; ++i) pos = out.find(';', pos + 1);
        if (pos != std::string::npos) {
            const size_t end = out.find(';', pos + 1);
            const size_t len = (end == std::string::npos ? out.size() : end) - pos - 1;
            if (len > 0) out.replace(pos + 1, len, "***");
        }
    }
    return out;
}

}  // namespace broker
