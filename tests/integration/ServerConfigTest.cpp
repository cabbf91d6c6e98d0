// The servers' configuration files: the ones installed to /etc/lumora state exactly the
// programs' defaults, and a bad value is refused with the file, the key and the reason.
#include <gtest/gtest.h>

#include "BrokerConfig.h"
#include "RepeaterConfig.h"
#include "support/TestSupport.h"

namespace {

// Checks the configuration readers of both servers from two sides. The shipped files are read from
// the source tree, not from an installed copy, and the resulting options are compared with the
// defaults compiled into the programs, so a default changed in only one of the two places fails
// here. The other tests write small files into a temporary folder of their own and check the
// parsed list or the exact text of the thrown message. The tests share nothing but this path
// prefix, whose trailing slash lets a file name be appended directly.
const std::string kShipped = std::string(LUMORA_SOURCE_DIR) + "/packaging/server/";

// The options are compared field by field, so a failure names the setting that differs, and EXPECT
// lets one run show every difference. A field added to the options is not covered until it gets a
// line here.
TEST(ServerConfigTest, ShippedBrokerFileStatesTheDefaults) {
    const servers::BrokerSettings s = servers::readBrokerConfig(kShipped + "broker.conf");
    const servers::BrokerOptions d = servers::BrokerSettings::defaults();
    const servers::BrokerOptions& o = s.options;
    EXPECT_EQ(o.port, d.port);
    EXPECT_EQ(o.bindAddress, d.bindAddress);
    EXPECT_EQ(o.repeater, d.repeater);
    EXPECT_EQ(o.minVersion, d.minVersion);
    EXPECT_EQ(o.keyFile, d.keyFile);
    EXPECT_EQ(o.keyBits, d.keyBits);
    EXPECT_EQ(o.database, d.database);
    EXPECT_EQ(o.limits.connections, d.limits.connections);
    EXPECT_EQ(o.limits.connectionsPerAddress, d.limits.connectionsPerAddress);
    EXPECT_EQ(o.limits.linesPerSecondPerAddress, d.limits.linesPerSecondPerAddress);
    EXPECT_EQ(o.limits.linesPerSecond, d.limits.linesPerSecond);
    EXPECT_EQ(o.maxLineLength, d.maxLineLength);
    EXPECT_EQ(o.idleTimeoutMs, d.idleTimeoutMs);
    EXPECT_EQ(o.firstCommandTimeoutMs, d.firstCommandTimeoutMs);
    EXPECT_EQ(o.idLifetimeSeconds, d.idLifetimeSeconds);
    EXPECT_EQ(o.maxIdsPerConnection, d.maxIdsPerConnection);
    EXPECT_EQ(o.maxIdsPerAddress, d.maxIdsPerAddress);
    EXPECT_EQ(o.limits.wrongIdsPerAddress, d.limits.wrongIdsPerAddress);
    EXPECT_EQ(o.limits.wrongIds, d.limits.wrongIds);
    EXPECT_EQ(o.limits.wrongIdWindowSeconds, d.limits.wrongIdWindowSeconds);
    EXPECT_EQ(o.limits.wrongIdDelayMs, d.limits.wrongIdDelayMs);
    EXPECT_EQ(o.limits.wrongIdMaxDelayMs, d.limits.wrongIdMaxDelayMs);
    EXPECT_EQ(o.recordRetentionSeconds, d.recordRetentionSeconds);
    EXPECT_EQ(o.reportRows, d.reportRows);
    // These two sit beside the options in the settings, not in what defaults() returns, so their
    // expected values are written out.
    EXPECT_EQ(s.verbosity, servers::LogPriority::Info);
    EXPECT_TRUE(s.journal);
}

TEST(ServerConfigTest, ShippedRepeaterFileStatesTheDefaults) {
    const servers::RepeaterSettings s = servers::readRepeaterConfig(kShipped + "repeater.conf");
    const servers::RepeaterOptions d = servers::RepeaterSettings::defaults();
    const servers::RepeaterOptions& o = s.options;
    EXPECT_EQ(o.viewerPort, d.viewerPort);
    EXPECT_EQ(o.serverPort, d.serverPort);
    EXPECT_EQ(o.bindAddress, d.bindAddress);
    EXPECT_EQ(o.pairTimeoutMs, d.pairTimeoutMs);
    EXPECT_EQ(o.maxSessions, d.maxSessions);
    EXPECT_EQ(o.maxWaiting, d.maxWaiting);
    EXPECT_EQ(o.maxWaitingPerAddress, d.maxWaitingPerAddress);
    EXPECT_EQ(o.maxPairsPerAddress, d.maxPairsPerAddress);
    EXPECT_EQ(o.idleTimeoutMs, d.idleTimeoutMs);
    EXPECT_EQ(o.database, d.database);
    EXPECT_EQ(o.names, d.names);
    // Checked against a literal true: comparing with the default would also pass if both were
    // false.
    EXPECT_TRUE(o.logEvents);
}

// The repeater's names are a comma-separated list; spaces around a name and empty entries go.
TEST(ServerConfigTest, RepeaterNamesAreAList) {
    testing_support::TempDir dir;
    const std::string path = dir.str() + "repeater.conf";
    testing_support::writeFile(path, "[Repeater]\nNames= Repeater.example.org , ,192.0.2.7\n");
    EXPECT_EQ(servers::readRepeaterConfig(path).options.names,
              (std::vector<std::string>{"Repeater.example.org", "192.0.2.7"}));
}

TEST(ServerConfigTest, BadValuesAreNamed) {
    testing_support::TempDir dir;
    const std::string path = dir.str() + "bad.conf";
    struct Case {
        std::string text, message;
    };
    // The expected messages contain the path, so it must be fixed before this table is built, and
    // every case is written to that same file. The whole text is compared, so rewording a message
    // in the reader means changing it here too.
    const Case cases[] = {
        {"[Broker]\nPort=70000\n", path + ": Port needs a number between 0 and 65535"},
        {"[Broker]\nMaxConnectionsPerAddress=ten\n",
         path + ": MaxConnectionsPerAddress needs a number between 1 and 100000"},
        {"[Broker]\nLinesPerSecondPerAddress=-1\n",
         path + ": LinesPerSecondPerAddress needs a number above 0, at most 1000000"},
        {"[Broker]\nLogLevel=chatty\n", path + ": LogLevel is debug, info or warning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing_support::writeFile(path, c.text);
        EXPECT_EQ(testing_support::thrownMessage([&] { servers::readBrokerConfig(path); }),
                  c.message);
    }
    // As a number 1e3 would be 1000, well inside 0 to 604800, so this refusal is about the
    // notation and not the range.
    testing_support::writeFile(path, "[Repeater]\nIdleTimeout=1e3\n");
    EXPECT_EQ(testing_support::thrownMessage([&] { servers::readRepeaterConfig(path); }),
              path + ": IdleTimeout needs a number between 0 and 604800");
    // Nothing in this test creates missing.conf, so the read itself fails and the message names no
    // key.
    EXPECT_EQ(testing_support::thrownMessage(
                  [&] { servers::readBrokerConfig(dir.str() + "missing.conf"); }),
              "Cannot read the configuration file " + dir.str() + "missing.conf");
}

}  // namespace
