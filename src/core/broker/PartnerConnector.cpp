#include "core/broker/PartnerConnector.h"

#include <utility>

#include "core/broker/BrokerLink.h"
#include "core/broker/BrokerText.h"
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
    if (m_link.tarnwick_repeater().empty()) {
        // No connect reply yet: select the broker host again.
        m_link.set_pr_host("");
        m_link.aClient_disconnect();
    }
    if (m_link.connect_to_server(false)) return;
    m_link.send_init();
    for (int step = 0; step < kWaitSteps && m_link.tarnwick_repeater().empty(); ++step) {
        if (!wait(kWaitStepMs)) break;
    }
}

void PartnerConnector::requestPartner(const std::string& partnerId) {
    m_repeaterIpv6 = m_link.linkIsIpv6();
    bool ownReached = false;
    const RepeaterChoice choice =
        chooseRepeater(m_own.only, m_own.host, m_own.key, m_link.tarnwick_repeater(),
                       m_link.pr_repeater(), [this, &ownReached](const std::string& host) {
                           ownReached = m_link.test_repeater(host);
                           return ownReached;
                       });
    if (ownReached) m_repeaterIpv6 = m_link.repeater_ipv6();
    m_link.set_pr_repeater(choice.pr_repeater);
    if (choice.pr_repeater.empty()) {
        throw util::Error(kRepeaterMissingMessage, util::ErrorKind::ConnectionLost);
    }
    m_link.set_conn_id(partnerId);
    m_link.requestPartnerAtRepeater(partnerId, choice.pr_repeater, choice.repeaterKey);
}

PartnerRoute PartnerConnector::route(const std::string& partnerVersion) const {
    PartnerRoute r;
    r.repeater = m_link.pr_repeater();
    r.port = m_link.repeaterPort();
    r.partnerId = m_link.conn_id();
    r.repeaterPublic = isRepeaterPublic(r.repeater, m_link.tarnwick_repeater());
    r.ipv6 = m_repeaterIpv6;
    if (r.ipv6) util::log_line('d', "Main", "repeater (" + r.repeater + ") ipv6");
    if (ver_joe(partnerVersion, kClientAuthVersion)) r.clientAuthKey = m_link.cauthprikey();
    return r;
}

void PartnerConnector::releasePartner(const std::string& partnerId) {
    if (!partnerId.empty()) m_link.deleteConnectionId(partnerId);
}

}  // namespace broker
