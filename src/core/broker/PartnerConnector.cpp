#include "core/broker/PartnerConnector.h"

#include <utility>

#include "core/broker/BrokerLink.h"
#include "core/broker/Scrambler.h"
#include "core/broker/ConnectFlow.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"

namespace broker {

namespace {

constexpr int kWaitStepMs = 100;
constexpr int kWaitSteps = 70;
// Partners from this version on check the supporter's client-authentication key.
constexpr const char* kClientAuthVersion = "1.14";

}  // namespace

PartnerConnector::PartnerConnector(BrokerLink& link, OwnRepeater own)
    : m_link(link), m_own(std::move(own)) {}

void PartnerConnector::reachBroker(const std::function<bool(int ms)>& wait) {
    if (m_link.defaultRepeater().empty()) {
        // No connect reply yet: select the broker host again.
        m_link.setBrokerHost("");
        m_link.disconnectBroker();
    }
    if (m_link.connectToBroker(false)) return;
    m_link.startBrokerSession();
    for (int step = 0; step < kWaitSteps && m_link.defaultRepeater().empty(); ++step) {
        if (!wait(kWaitStepMs)) break;
    }
}

void PartnerConnector::requestPartner(const std::string& partnerId) {
    m_repeaterIpv6 = m_link.linkIsIpv6();
    bool ownReached = false;
    const RepeaterChoice choice =
        chooseRepeater(m_own.only, m_own.host, m_own.key, m_link.defaultRepeater(),
                       m_link.repeaterHost(), [this, &ownReached](const std::string& host) {
                           ownReached = m_link.probeRepeater(host);
                           return ownReached;
                       });
    if (ownReached) m_repeaterIpv6 = m_link.repeaterIpv6();
    m_link.setRepeaterHost(choice.repeaterHost);
    m_throughOwnRepeater = choice.ownRepeater;
    if (choice.repeaterHost.empty()) {
        throw util::Error(kRepeaterMissingMessage, util::ErrorKind::ConnectionLost);
    }
    m_link.setConnectionId(partnerId);
    m_link.requestPartnerAtRepeater(partnerId, choice.repeaterHost, choice.repeaterKey);
}

PartnerRoute PartnerConnector::route(const std::string& partnerVersion) const {
    PartnerRoute r;
    r.repeater = m_link.repeaterHost();
    r.port = m_link.repeaterPort();
    r.partnerId = m_link.connectionId();
    // The own repeater is private even where it runs on the broker's repeater host: only
    // the public domain suffix makes it public, so full colour stays available through it.
    r.repeaterPublic =
        isRepeaterPublic(r.repeater, m_throughOwnRepeater ? "" : m_link.defaultRepeater());
    r.ipv6 = m_repeaterIpv6;
    if (r.ipv6) util::logLine('d', "Main", "repeater (" + r.repeater + ") ipv6");
    if (versionAtLeast(partnerVersion, kClientAuthVersion))
        r.clientAuthKey = m_link.clientAuthPrivateKey();
    return r;
}

void PartnerConnector::releasePartner(const std::string& partnerId) {
    if (!partnerId.empty()) m_link.deleteConnectionId(partnerId);
}

}  // namespace broker
