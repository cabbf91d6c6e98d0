// The supporter's "connect to partner" flow over the broker link, shared by the main window
// and the headless supporter of lumora-cli: reaching the broker, choosing the repeater, asking
// the broker to bring the partner there, the route to the partner once the broker answers
// ID_OK, and giving the partner's ID back. One request at a time: the main window runs
// requestPartner on the link's task (its repeater probe waits on the network) and route on the
// UI thread after ID_OK, which the link delivers only after the request was sent; the headless
// supporter uses one thread for all of it.
#pragma once

#include <functional>
#include <string>

namespace broker {

class BrokerLink;

// The supporter's own repeater from the settings.
struct OwnRepeater {
    bool only = false;  // never fall back to the broker's repeater
    std::string host;   // empty: none
    std::string key;
};

// Where the partner waits: the repeater, the ID it knows the partner by, and what the
// connection record needs to know of it.
struct PartnerRoute {
    std::string repeater;
    int port = 5901;
    std::string partnerId;
    bool repeaterPublic = false;
    bool ipv6 = false;
    // The supporter's client-authentication private key, for partners that check it (from
    // version 1.14 on); empty otherwise.
    std::string clientAuthKey;
};

class PartnerConnector {
public:
    // link is borrowed and must outlive this object.
    PartnerConnector(BrokerLink& link, OwnRepeater own);

    // Makes sure the broker has answered the supporter's connect request (which names its
    // default repeater): with no answer yet, the broker host is chosen again and the request
    // sent; then wait(100) is called, up to 70 times, until the answer is there. wait lets
    // the link's receive step run and returns false to stop waiting (window closed, a message
    // was shown).
    void reachBroker(const std::function<bool(int ms)>& wait);

    // Chooses the repeater (the own one when it is reached or required, else the broker's)
    // and asks the broker to bring partnerId there. Throws util::Error
    // kRepeaterMissingMessage when there is no repeater. partnerId: nine digits, checked.
    void requestPartner(const std::string& partnerId);

    // The route to the partner after ID_OK with the partner's program version.
    PartnerRoute route(const std::string& partnerVersion) const;

    // Gives the partner's ID back to the broker (the remote-screen window has closed).
    void releasePartner(const std::string& partnerId);

private:
    BrokerLink& m_link;
    OwnRepeater m_own;
    bool m_repeaterIpv6 = false;  // how the chosen repeater was reached
    bool m_throughOwnRepeater = false;  // the last request went to the own repeater
};

}  // namespace broker
