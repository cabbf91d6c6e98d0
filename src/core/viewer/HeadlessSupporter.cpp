/*
 * Obtains a partner's screen by way of a broker, without a window: it logs on to the broker,
 * settles on a repeater, asks for the partner and turns the answer into a connection record for
 * takeSnapshot. Broker replies come in only while pumpUntil runs receive steps; they land in an
 * Events object, which the waiting code polls for the result it needs or for a message, which
 * counts as failure. One deadline, set at construction, spans the broker exchange and the session
 * that follows. requestPartner has to come before releasePartner, which needs the ID stored there.
 */
#include "core/viewer/HeadlessSupporter.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/broker/Scrambler.h"
#include "core/broker/ConnectFlow.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"

namespace viewer {

namespace {

// The app waits this long for the supporter's connect reply before choosing a repeater.
constexpr int64_t kConnectReplyWaitMs = 7000;
constexpr int64_t kPumpPauseMs = 20;
// Lower bound for remainingMs, so a session started late still gets a usable timeout.
constexpr int32_t kMinSessionMs = 1000;
const char* const kNoAnswer = "The broker did not answer the connection request";

}  // namespace

// What the broker link reports. The receive step calls it on the supporter's thread; the
// link's start-up and error tasks call showMessage on theirs, hence the lock.
class HeadlessSupporter::Events : public broker::BrokerEvents {
public:
    void onUserConnectOk(const std::string&) override {}
    // Only the arrival matters here: the waiting code polls the flag and then reads the default
    // repeater from the link.
    void onAdminConnectOk(const std::string&) override {
        std::scoped_lock guard(m_lock);
        m_adminReplied = true;
    }
    void onRepeaterAssigned(const std::string&, const std::string&) override {}
    void onIdOk(const std::string& partnerVersion) override {
        std::scoped_lock guard(m_lock);
        m_partnerVersion = partnerVersion;
    }
    // The link has already shown "Sorry, this connection ID is invalid.".
    void onIdBad() override {}
    void onReport(broker::ReportTable) override {}
    void showMessage(const std::string& text) override {
        std::scoped_lock guard(m_lock);
        m_messages.push_back(text);
    }
    void showToast(const std::string&, int) override {}
    bool mainWindowActive() override { return false; }
    void requestClose() override {}
    void enableConnectButton() override {}
    bool reportUseLocalTime() override { return false; }

    bool adminReplied() const {
        std::scoped_lock guard(m_lock);
        return m_adminReplied;
    }
    std::optional<std::string> partnerVersion() const {
        std::scoped_lock guard(m_lock);
        return m_partnerVersion;
    }
    // The oldest message is the one reported, so later ones cannot hide the first cause. Messages
    // are never cleared: once one is there, every later wait gives up after a single receive step
    // unless its condition already holds.
    std::optional<std::string> firstMessage() const {
        std::scoped_lock guard(m_lock);
        if (m_messages.empty()) return std::nullopt;
        return m_messages.front();
    }

private:
    // Guarded by m_lock:
    mutable std::mutex m_lock;
    bool m_adminReplied = false;
    // Empty until ID_OK arrives, so an answer with an empty version text still counts as an
    // answer.
    std::optional<std::string> m_partnerVersion;
    std::vector<std::string> m_messages;
};

// The deadline reads the timeout from m_options because the parameter has been moved from by then;
// m_options must therefore stay declared before m_deadlineMs in the class.
HeadlessSupporter::HeadlessSupporter(SupporterOptions options, net::Resolver& resolver,
                                     util::Clock& clock)
    : m_options(std::move(options)),
      m_clock(clock),
      m_deadlineMs(clock.nowMs() + m_options.timeoutMs),
      m_events(std::make_unique<Events>()) {
    broker::BrokerLinkSetup setup;
    setup.supportedEdition = false;
    setup.configuredHost = m_options.brokerHost;
    setup.defaultPort = m_options.brokerPort;
    setup.brokerKeyPem = m_options.brokerKeyPem;
    setup.platformTag = m_options.platformTag;
    setup.computerName = m_options.computerName;
    setup.macAddress = m_options.macAddress;
    setup.registeredTo = m_options.registeredTo;
    setup.endpoints.repeaterPort = m_options.repeaterPort;
    m_link = std::make_unique<broker::BrokerLink>(setup, resolver, clock, m_dispatcher, *m_events);
}

HeadlessSupporter::~HeadlessSupporter() {
    if (m_link) m_link->setTerminating();
}

// With a 30000 ms timeout and 29500 ms used, 500 ms are left and 1000 is returned; the same goes
// for a deadline already passed. The session may thus run slightly beyond the overall deadline.
int32_t HeadlessSupporter::remainingMs() const {
    return static_cast<int32_t>(std::max<int64_t>(m_deadlineMs - m_clock.nowMs(), kMinSessionMs));
}

void HeadlessSupporter::throwIfFailed() const {
    if (const auto message = m_events->firstMessage()) throw util::Error(*message);
}

// Receives first and checks afterwards, so even an expired deadline gets one receive step, and a
// condition met in the same step as a message still returns true. False means either a message or
// a timeout; callers tell them apart with throwIfFailed.
bool HeadlessSupporter::pumpUntil(const std::function<bool()>& done, int64_t deadlineMs) {
    for (;;) {
        m_link->receiveStep();
        if (done()) return true;
        if (m_events->firstMessage() || m_clock.nowMs() >= deadlineMs) return false;
        m_clock.sleepMs(kPumpPauseMs);
    }
}

TConnectionBean HeadlessSupporter::requestPartner() {
    m_partnerId = broker::connectionIdFromBox(m_options.partnerId);
    if (const auto message = broker::checkConnectionId(m_partnerId, "EN")) {
        throw util::Error(*message);
    }

    // Admin connect: the reply names the broker's default repeater. The receive step skips
    // its turn while the start-up task holds the link, so there is nothing to wait for first.
    m_link->startBrokerSession();
    // The result is ignored on purpose: without a reply in time the repeater is chosen from what
    // the link holds by then, and only a message ends the attempt. With 5000 ms left overall, the
    // wait is 5000 ms, not 7000.
    pumpUntil([this] { return m_events->adminReplied(); },
              std::min(m_deadlineMs, m_clock.nowMs() + kConnectReplyWaitMs));
    throwIfFailed();

    // A probe of the own repeater runs only when one is given.
    bool ownReached = false;
    const broker::RepeaterChoice choice =
        broker::chooseRepeater(false, m_options.ownRepeater, "", m_link->defaultRepeater(),
                               m_link->repeaterHost(), [this, &ownReached](const std::string& host) {
                                   ownReached = m_link->probeRepeater(host);
                                   return ownReached;
                               });
    // Follows the connection that matters: the probe's address family if the own repeater
    // answered, otherwise the broker link's. It only feeds the log line below.
    const bool repeaterIpv6 = ownReached ? m_link->repeaterIpv6() : m_link->linkIsIpv6();
    m_link->setRepeaterHost(choice.repeaterHost);
    if (choice.repeaterHost.empty()) throw util::Error(broker::kRepeaterMissingMessage);

    m_link->setConnectionId(m_partnerId);
    m_link->sendCommand("LUMORA_ADMIN_REPEATER_SET;" + m_partnerId + ";" + choice.repeaterHost +
                               ";" + m_options.registeredTo + ";" + m_link->macAddress() + ";" +
                               m_options.platformTag + ";" + m_link->clientAuthPublicKey() + ";" +
                               choice.repeaterKey + ";" + m_options.computerName,
                           true);
    const bool answered =
        pumpUntil([this] { return m_events->partnerVersion().has_value(); }, m_deadlineMs);
    throwIfFailed();  // ID_BAD arrives as its message
    // Past this check the version is known to be set, since nothing resets it, so dereferencing
    // the optional below is valid.
    if (!answered) throw util::Error(kNoAnswer);

    // The record as the main window fills it on ID_OK.
    const std::string version = *m_events->partnerVersion();
    if (repeaterIpv6) util::logLine('d', "Main", "repeater (" + choice.repeaterHost + ") ipv6");
    TConnectionBean c;
    c.Address = choice.repeaterHost;
    c.Port = m_options.repeaterPort;
    c.Password.clear();
    c.RepeaterId = m_partnerId;
    c.RepeaterPublic = broker::isRepeaterPublic(c.Address, m_link->defaultRepeater());
    // Needs RepeaterPublic from the line above: without an explicit choice, the colour model
    // depends on whether the repeater is public.
    c.ColorModel =
        m_options.colorModel ? *m_options.colorModel : colorModelFor(0, c.RepeaterPublic);
    // For -1 the record keeps its own default encoding.
    if (m_options.encoding != -1) c.Encoding = m_options.encoding;
    c.SecureVnc = true;
    // A partner from 1.14 on can check the supporter's client-authentication key.
    c.ClientAuthPkey = broker::versionAtLeast(version, "1.14") ? m_link->clientAuthPrivateKey() : std::string();
    return c;
}

// Does nothing before requestPartner has stored an ID. The ID is kept afterwards, so a second call
// sends the command again.
void HeadlessSupporter::releasePartner() {
    if (m_partnerId.empty()) return;
    m_link->sendCommand("LUMORA_ID_DEL;" + m_partnerId, true);
}

Snapshot takeSupporterSnapshot(const SupporterOptions& options, net::Resolver& resolver,
                                  util::Clock& clock) {
    HeadlessSupporter supporter(options, resolver, clock);
    const TConnectionBean connection = supporter.requestPartner();
    Snapshot fb;
    // The partner is released on both paths, and only after takeSnapshot has ended its session;
    // the bare rethrow keeps the original exception type for the caller.
    try {
        fb = takeSnapshot(connection, options.jpegQuality, supporter.remainingMs());
    } catch (const std::exception&) {
        supporter.releasePartner();
        throw;
    }
    supporter.releasePartner();
    return fb;
}

}  // namespace viewer
