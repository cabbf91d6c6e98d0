// lumora-broker-probe: drives the program's broker link against a broker from the command
// line. It connects once as a supported person (receives an ID) and once as a supporter
// (receives the default repeater), asks the broker to pair them and fetches the report.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/broker/BrokerLink.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"

namespace {

// Prints what one link reports and keeps the answers for main to test. An empty string or an unset
// report means that the answer has not arrived; done means that waiting longer is pointless.
struct ConsoleEvents : broker::BrokerEvents {
    // Only the pointer is kept, so the text must outlive the object; main passes string literals.
    const char* who;
    std::string id, repeater, assigned, version;
    bool done = false;
    std::optional<broker::ReportTable> report;
    explicit ConsoleEvents(const char* w) : who(w) {}
    void onUserConnectOk(const std::string& v) override {
        id = v;
        std::printf("%s: the broker assigned the ID %s\n", who, v.c_str());
    }
    void onAdminConnectOk(const std::string& r) override {
        repeater = r;
        std::printf("%s: the broker's default repeater is %s\n", who, r.c_str());
    }
    void onRepeaterAssigned(const std::string& r, const std::string& key) override {
        // Only the repeater is kept, as proof that the pairing request reached this side; of the
        // key just the length is printed.
        assigned = r;
        std::printf(
            "%s: asked to meet the supporter at repeater %s (supporter key %zu hex digits)\n", who,
            r.c_str(), key.size());
    }
    void onIdOk(const std::string& v) override {
        version = v;
        std::printf("%s: partner found, its version is %s\n", who, v.c_str());
    }
    // No partner will follow, so pump stops waiting instead of running out its time.
    void onIdBad() override { done = true; }
    void onReport(broker::ReportTable t) override {
        std::printf("%s: report with %zu columns and %zu rows\n", who, t.columns.size(),
                    t.rows.size());
        // Moved only after the counts are printed, since the table's contents are gone from t
        // afterwards.
        report = std::move(t);
    }
    void showMessage(const std::string& text) override {
        std::printf("%s: message: %s\n", who, text.c_str());
        done = true;
    }
    void showToast(const std::string& text, int) override {
        std::printf("%s: %s\n", who, text.c_str());
    }
    bool mainWindowActive() override { return false; }
    void requestClose() override { done = true; }
    void enableConnectButton() override {}
    bool reportUseLocalTime() override { return false; }
};

// Steps the link until cond holds, the events object sets done, or 200 rounds have passed; with 50
// ms of sleep in each, that is about 10 seconds plus the time spent in receiveStep. done is not
// reset, so a later call with the same events object skips the loop and only evaluates cond.
bool pump(broker::BrokerLink& link, ConsoleEvents& ev, const std::function<bool()>& cond) {
    for (int i = 0; i < 200 && !ev.done; ++i) {
        link.receiveStep();
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Tested once more because the answer may have come together with the event that set done.
    return cond();
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", keyFile;
    int port = 5555;
    // Arguments are read in pairs of name and value. Unknown pairs and a single word at the end
    // are ignored, so a lone --help leaves keyFile empty and leads to the usage text.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--host") host = argv[i + 1];
        else if (arg == "--port") port = std::atoi(argv[i + 1]);
        else if (arg == "--key") keyFile = argv[i + 1];
    }
    if (keyFile.empty()) {
        std::fprintf(
            stderr,
            "usage: lumora-broker-probe --host HOST --port N --key BROKER_PUBLIC_KEY.pem\n");
        return 2;
    }
    std::ifstream in(keyFile);
    std::stringstream pem;
    pem << in.rdbuf();
    // Covers a file that cannot be opened as well as an empty one, as neither puts anything into
    // the stream.
    if (pem.str().empty()) {
        std::fprintf(stderr, "lumora-broker-probe: cannot read the key file %s\n", keyFile.c_str());
        return 1;
    }

    // Declared ahead of the links that receive them, so the links are destroyed first; the events
    // objects below follow the same order.
    util::SystemClock clock;
    net::SystemResolver resolver;
    util::ImmediateDispatcher dispatcher;
    // Both links get the same host, port and key; the flag selects the supported or the supporter
    // side and the matching computer name.
    auto setup = [&](bool user) {
        broker::BrokerLinkSetup s;
        s.supportedEdition = user;
        s.configuredHost = host;
        s.defaultPort = port;
        s.brokerKeyPem = pem.str();
        s.platformTag = "M0000";
        s.computerName = user ? "supported-pc" : "supporter-pc";
        s.macAddress = "02:00:00:00:00:01";
        s.programStart = clock.nowDateTime();
        s.utcOffsetHours = util::utcOffsetHours();
        return s;
    };
    try {
        ConsoleEvents userEvents("supported person"), adminEvents("supporter");
        broker::BrokerLink user(setup(true), resolver, clock, dispatcher, userEvents);
        broker::BrokerLink admin(setup(false), resolver, clock, dispatcher, adminEvents);
        user.startBrokerSession();
        admin.startBrokerSession();
        user.waitForStartup();
        admin.waitForStartup();
        // The ID and the repeater are both needed for the pairing request, so a missing one ends
        // the run here. If the first wait fails, the second is not tried.
        if (!pump(user, userEvents, [&] { return !userEvents.id.empty(); }) ||
            !pump(admin, adminEvents, [&] { return !adminEvents.repeater.empty(); })) {
            std::fprintf(stderr, "lumora-broker-probe: the broker did not answer\n");
            return 1;
        }
        admin.requestPartnerAtRepeater(userEvents.id, adminEvents.repeater, "");
        // The pairing is answered on two links: the supporter learns the partner's version, the
        // supported person the repeater. Each link is pumped in turn, and the results are ignored
        // because the stored fields decide at the end.
        pump(admin, adminEvents, [&] { return !adminEvents.version.empty(); });
        pump(user, userEvents, [&] { return !userEvents.assigned.empty(); });
        admin.requestReport("lumora_conn_log");
        pump(admin, adminEvents, [&] { return adminEvents.report.has_value(); });
        // Done before the verdict, so the ID is also given back when the pairing or the report
        // failed.
        user.deleteConnectionId(userEvents.id);
        // The partner's version does not count here; the assigned repeater already shows that the
        // pairing worked.
        const bool ok = !userEvents.assigned.empty() && adminEvents.report.has_value();
        std::printf(ok ? "broker link: all steps succeeded\n" : "broker link: a step failed\n");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-broker-probe: %s\n", e.what());
        return 1;
    }
}
