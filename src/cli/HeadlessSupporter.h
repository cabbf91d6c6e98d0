// The supporter's side of a partner connection without a window, for lumora-cli: the
// partner-connect flow of the main window (broker::PartnerConnector) driven by polling the
// broker link, then a snapshot through the repeater with the encryption layer and client
// authentication. Used by one thread; the broker link it owns
// runs its start-up task and error reports on threads of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/broker/BrokerLink.h"
#include "core/broker/PartnerConnector.h"
#include "core/viewer/ColorModel.h"
#include "core/viewer/ConnectionRecord.h"
#include "core/viewer/HeadlessClient.h"

namespace cli {

struct SupporterOptions {
    std::string brokerHost;
    int32_t brokerPort = 5555;
    std::string brokerKeyPem;     // the broker's PKCS#1 public key (PEM)
    std::string brokerKeyFile;    // the file it was read from (named when the broker refuses it)
    std::string partnerId;        // nine digits; blanks and "-" are dropped
    std::string ownRepeater;      // used instead of the broker's when it answers; may be empty
    int32_t repeaterPort = 5901;  // changed only by tests that start a repeater elsewhere
    // Unset: the rule of a new partner connection for a configured depth of 0 (full colour,
    // 256 colours on a public repeater).
    std::optional<ColorModelKind> colorModel;
    int32_t encoding = -1;
    int32_t jpegQuality = 8;
    int32_t timeoutMs = 30000;  // the broker steps and the first framebuffer together
    // Told to the broker.
    std::string computerName;
    std::string macAddress;
    std::string platformTag;
    std::string registeredTo;
};

class HeadlessSupporter {
public:
    // resolver and clock are borrowed and must outlive this object. Throws util::Error when
    // the broker key is not a PEM public key.
    HeadlessSupporter(SupporterOptions options, net::Resolver& resolver, util::Clock& clock);
    ~HeadlessSupporter();
    HeadlessSupporter(const HeadlessSupporter&) = delete;
    HeadlessSupporter& operator=(const HeadlessSupporter&) = delete;

    // Admin connect, repeater choice, BrokerLink::requestPartnerAtRepeater and its answer;
    // returns the record filled as the accepted answer says. Blocks until then or the
    // time-out. Throws util::Error with the wrong-length message, the broker link's messages
    // ("Network error:..."), "Sorry, this connection ID is invalid.", "Your partner is already
    // in a support session. Try again when it has ended.", "Error! The repeater is
    // missing. (network problem?)" or "The broker did not answer the connection request".
    ConnectionRecord requestPartner();
    // Frees the partner ID at the broker, as closing the remote-screen window does.
    void releasePartner();
    // Admin connect, then BrokerLink::requestReport for the connections report; returns the
    // table, with its time columns in this machine's local time when localTime. Throws
    // util::Error with the broker link's messages ("Report error: ..." for a refusal) or "The
    // broker did not send the report".
    broker::ReportTable requestReport(bool localTime);
    // Milliseconds left of options.timeoutMs (at least 1000, so the session gets a chance).
    int32_t remainingMs() const;

private:
    class Events;
    // One run of the broker link's receive step; false once done() holds, a message has
    // arrived or deadlineMs has passed, else sleeps pauseMs and answers true.
    bool pumpStep(const std::function<bool()>& done, int64_t deadlineMs, int pauseMs);
    // pumpStep until it answers false; true when done() holds.
    bool pumpUntil(const std::function<bool()>& done, int64_t deadlineMs);
    void throwIfFailed() const;
    void reachBroker();

    SupporterOptions m_options;
    util::Clock& m_clock;
    int64_t m_deadlineMs;
    std::string m_partnerId;
    util::ImmediateDispatcher m_dispatcher;
    std::unique_ptr<Events> m_events;
    std::unique_ptr<broker::BrokerLink> m_link;  // its tasks end before the events go
    std::unique_ptr<broker::PartnerConnector> m_connector;  // borrows m_link
};

// requestPartner, a snapshot through the repeater with the record, then releasePartner; a
// failed snapshot leaves the partner waiting with its ID. Throws the first failure (the
// session's text is "VNC connection failed!\n" + reason).
viewer::Snapshot takeSupporterSnapshot(const SupporterOptions& options, net::Resolver& resolver,
                                  util::Clock& clock);

}  // namespace cli
