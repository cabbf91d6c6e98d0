/*
 * Talks to the broker from one thread by polling: each pump step lets the link receive, then looks
 * at what its callbacks have stored in Events. Both the partner request and the report request
 * first reach the broker, then send their own request and pump until the answer, a message or the
 * deadline. A message shown by the link counts as a failure, and the first one becomes the thrown
 * error. A single deadline, fixed at construction, spans these steps, and a snapshot gets the time
 * that is left.
 */
#include "cli/HeadlessSupporter.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <mutex>
#include <vector>

#include "core/broker/ConnectFlow.h"
#include "core/broker/ReportExport.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"

namespace cli {

namespace {

// The app waits this long for the supporter's connect reply before choosing a repeater.
constexpr int64_t kConnectReplyWaitMs = 7000;
constexpr int64_t kPumpPauseMs = 20;
// Floor for remainingMs(), so a slow broker cannot leave the session with no time or a negative
// one.
constexpr int32_t kMinSessionMs = 1000;
const char* const kNoAnswer = "The broker did not answer the connection request";

}  // namespace

// What the broker link reports. The receive step calls it on the supporter's thread; the
// link's start-up and error tasks call showMessage on theirs, hence the lock.
class HeadlessSupporter::Events : public broker::BrokerEvents {
public:
    void onUserConnectOk(const std::string&) override {}
    // Only the arrival matters here; reachBroker() waits for this flag.
    void onAdminConnectOk(const std::string&) override {
        std::scoped_lock guard(m_lock);
        m_adminReplied = true;
    }
    void onRepeaterAssigned(const std::string&, const std::string&) override {}
    void onIdOk(const std::string& partnerVersion) override {
        std::scoped_lock guard(m_lock);
        m_partnerVersion = partnerVersion;
    }
    // The link has already shown why the broker refused (unknown ID, partner busy).
    void onIdBad() override {}
    void onReport(broker::ReportTable table) override {
        std::scoped_lock guard(m_lock);
        m_report = std::move(table);
    }
    // Storing a message is enough to end the pumping: pumpStep() stops at it and throwIfFailed()
    // turns it into an error.
    void showMessage(const std::string& text) override {
        std::scoped_lock guard(m_lock);
        m_messages.push_back(text);
    }
    void showToast(const std::string&, int) override {}
    bool mainWindowActive() override { return false; }
    void requestClose() override {}
    void enableConnectButton() override {}
    bool reportUseLocalTime() override { return localTime; }

    std::optional<broker::ReportTable> takeReport() {
        std::scoped_lock guard(m_lock);
        // Moves the table out and leaves the optional empty in one locked step, so hasReport() is
        // false afterwards.
        return std::exchange(m_report, std::nullopt);
    }
    bool hasReport() const {
        std::scoped_lock guard(m_lock);
        return m_report.has_value();
    }
    // Atomic because the link's question about it is answered without taking m_lock.
    std::atomic<bool> localTime{false};

    bool adminReplied() const {
        std::scoped_lock guard(m_lock);
        return m_adminReplied;
    }
    std::optional<std::string> partnerVersion() const {
        std::scoped_lock guard(m_lock);
        return m_partnerVersion;
    }
    std::optional<std::string> firstMessage() const {
        std::scoped_lock guard(m_lock);
        if (m_messages.empty()) return std::nullopt;
        return m_messages.front();
    }

private:
    // Guarded by m_lock:
    mutable std::mutex m_lock;
    bool m_adminReplied = false;
    std::optional<std::string> m_partnerVersion;
    std::vector<std::string> m_messages;
    std::optional<broker::ReportTable> m_report;
};

// The deadline is computed from m_options because options has already been moved from; this relies
// on m_options being declared before m_deadlineMs. The events are created before the link, which
// keeps a reference to them.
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
    setup.brokerKeyFile = m_options.brokerKeyFile;
    setup.platformTag = m_options.platformTag;
    setup.computerName = m_options.computerName;
    setup.macAddress = m_options.macAddress;
    setup.registeredTo = m_options.registeredTo;
    setup.endpoints.repeaterPort = m_options.repeaterPort;
    m_link = std::make_unique<broker::BrokerLink>(setup, resolver, clock, m_dispatcher, *m_events);
    m_connector = std::make_unique<broker::PartnerConnector>(
        *m_link, broker::OwnRepeater{false, m_options.ownRepeater, ""});
}

HeadlessSupporter::~HeadlessSupporter() {
    // Told first, while the link, the connector and the events all still exist; the members are
    // destroyed only after this body.
    if (m_link) m_link->setTerminating();
}

int32_t HeadlessSupporter::remainingMs() const {
    // With 12000 ms left the answer is 12000; with 400 ms left, or a deadline already passed, it
    // is 1000.
    return static_cast<int32_t>(std::max<int64_t>(m_deadlineMs - m_clock.nowMs(), kMinSessionMs));
}

void HeadlessSupporter::throwIfFailed() const {
    if (const auto message = m_events->firstMessage()) throw util::Error(*message);
}

bool HeadlessSupporter::pumpStep(const std::function<bool()>& done, int64_t deadlineMs,
                                 int pauseMs) {
    // Receiving comes before the tests, so an answer already waiting is seen even when the
    // deadline has passed.
    m_link->receiveStep();
    if (done() || m_events->firstMessage() || m_clock.nowMs() >= deadlineMs) return false;
    m_clock.sleepMs(pauseMs);
    return true;
}

bool HeadlessSupporter::pumpUntil(const std::function<bool()>& done, int64_t deadlineMs) {
    while (pumpStep(done, deadlineMs, kPumpPauseMs)) {
    }
    // A false from pumpStep() can also mean a message or the deadline, so the condition is asked
    // once more.
    return done();
}

ConnectionRecord HeadlessSupporter::requestPartner() {
    // Kept in a member because releasePartner() needs the same ID later. It is checked before the
    // broker is contacted, so a malformed ID costs no connection.
    m_partnerId = broker::connectionIdFromBox(m_options.partnerId);
    if (const auto message = broker::checkConnectionId(m_partnerId, "EN")) {
        throw util::Error(*message, util::ErrorKind::Configuration);
    }

    reachBroker();

    m_connector->requestPartner(m_partnerId);
    const bool answered =
        pumpUntil([this] { return m_events->partnerVersion().has_value(); }, m_deadlineMs);
    throwIfFailed();  // a refused ID arrives as its message
    if (!answered) throw util::Error(kNoAnswer, util::ErrorKind::ConnectionLost);

    // The version is certain to be present here: the wait above ended with it, and it is never
    // cleared.
    const broker::PartnerRoute route = m_connector->route(*m_events->partnerVersion());
    ConnectionRecord c = viewer::partnerConnection(route, 0, m_options.encoding);
    // An explicit choice replaces the colour model that partnerConnection() picked.
    if (m_options.colorModel) c.colorModel = *m_options.colorModel;
    return c;
}

void HeadlessSupporter::reachBroker() {
    // Admin connect: the reply names the broker's default repeater.
    const int64_t replyDeadline = std::min(m_deadlineMs, m_clock.nowMs() + kConnectReplyWaitMs);
    // The connector decides how long each step pauses; the lambda tells it whether to go on
    // waiting. The wait ends after 7000 ms or at the overall deadline if that is nearer, so with
    // 5000 ms left it lasts 5000. A missing reply is not an error here, only a message is.
    m_connector->reachBroker([this, replyDeadline](int ms) {
        return pumpStep([this] { return m_events->adminReplied(); }, replyDeadline, ms);
    });
    throwIfFailed();
}

broker::ReportTable HeadlessSupporter::requestReport(bool localTime) {
    // Set before anything is sent, so the value holds whenever the link asks for it.
    m_events->localTime = localTime;
    reachBroker();
    if (!m_link->requestReport(broker::kConnectionsReport)) {
        // A message from the link says more than the general text below, so it is thrown first if
        // there is one.
        throwIfFailed();
        throw util::Error("The report request could not be sent", util::ErrorKind::ConnectionLost);
    }
    const bool answered = pumpUntil([this] { return m_events->hasReport(); }, m_deadlineMs);
    throwIfFailed();
    if (!answered) {
        throw util::Error("The broker did not send the report", util::ErrorKind::ConnectionLost);
    }
    return *m_events->takeReport();
}

void HeadlessSupporter::releasePartner() {
    // Uses the ID stored by requestPartner(), which must have run before.
    m_connector->releasePartner(m_partnerId);
    m_link->waitForJobs();  // the command goes out before the program ends
}

viewer::Snapshot takeSupporterSnapshot(const SupporterOptions& options, net::Resolver& resolver,
                                  util::Clock& clock) {
    // The supporter stays alive across the snapshot, since its clock supplies the remaining time
    // and its link carries the release. An exception on the way skips releasePartner().
    HeadlessSupporter supporter(options, resolver, clock);
    const ConnectionRecord connection = supporter.requestPartner();
    // A failed attempt leaves the partner waiting with its ID, as a cancelled window does.
    viewer::Snapshot fb =
        viewer::takeSnapshot(connection, options.jpegQuality, supporter.remainingMs());
    supporter.releasePartner();
    return fb;
}

}  // namespace cli
