/*
 * Checks how program settings are read from an ini file and written back, with each test working
 * on real files in a temporary folder. A test writes a user file, sometimes with a system-wide
 * file beneath it, loads both into a Configuration and compares the fields. The saving tests then
 * change fields, call saveSettings and look at the raw file text as well as at a second load, so
 * that an error made alike in writing and reading still shows. The rest covers defaults, malformed
 * values, the scrambled repeater key, the choice of broker key and the warnings for misplaced
 * keys.
 */
#include "core/broker/Configuration.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "core/broker/Scrambler.h"
#include "support/TestSupport.h"

namespace {

using broker::Configuration;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// GoogleTest builds a new fixture for each test, so each starts with its own folder and no ini
// file until it writes one. The user file and the system file share that folder under different
// names.
class ConfigurationTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return m_dir.path() / "tarnwick.ini"; }
    // The section line is put in front here, so bodies hold bare keys. Tests that need other
    // sections or keys outside the section call writeFile themselves.
    void writeConfig(const std::string& body) { writeFile(file(), "[Tarnwick]\n" + body); }
    Configuration load(bool controlKeyHeld = false) const {
        return Configuration::load(m_dir.str(), controlKeyHeld);
    }
    std::string systemFile() const { return (m_dir.path() / "lumora.conf").string(); }
    // The control key counts as not held here, so tests of the two-file case do not depend on that
    // default.
    Configuration loadWithSystemFile() const {
        return Configuration::load(m_dir.str(), false, systemFile());
    }
    // The value of one key as the file holds it.
    std::string stored(const std::string& key) const {
        // The added newline lets a key on the very first line match. Searching for newline, key
        // and "=" together keeps "Repeater" from matching "RepeaterKey=".
        const std::string content = "\n" + readFile(file());
        const size_t at = content.find("\n" + key + "=");
        if (at == std::string::npos) return "<absent>";
        // The 2 skips the newline and the "=". For "Color=64" as the first line, at is 0 and from
        // is 0 + 5 + 2 = 7, where the 6 stands.
        const size_t from = at + key.size() + 2;
        // On a last line without a newline, find gives npos; the length is then far too large and
        // substr cuts it at the end of the text.
        return content.substr(from, content.find('\n', from) - from);
    }
    TempDir m_dir;
};

TEST_F(ConfigurationTest, MissingFileGivesDefaults) {
    const Configuration c = load();
    EXPECT_EQ(c.configuredHost, "");
    EXPECT_EQ(c.defaultPort, 5555);
    EXPECT_EQ(c.brokerKeyPath, "");
    EXPECT_EQ(c.logLevelSetting, 0);
    EXPECT_TRUE(c.autoScaling);
    EXPECT_TRUE(c.localInputEnabled);
    EXPECT_FALSE(c.disableKeyDetection);
    EXPECT_EQ(c.colorDepth, 256);
    EXPECT_EQ(c.preferredEncodingSetting, -1);
    EXPECT_FALSE(c.useOwnRepeaterOnly);
    EXPECT_TRUE(c.enableDriver);
    EXPECT_EQ(c.ownRepeaterHost, "");
    EXPECT_EQ(c.ownRepeaterKey, "");
    // Loading only reads: it must not leave a file of defaults behind.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ConfigurationTest, ReadsEveryKey) {
    // Every value differs from its default, so a key that is not read shows up. The repeater key
    // has to be scrambled first, because plain text in its place loads as empty.
    writeConfig("Host=broker.example\n"
                "Port=6000\n"
                "BrokerKey=/keys/broker.pem\n"
                "Log=4\n"
                "AutoScaling=0\n"
                "LocalInputEnabled=0\n"
                "DisableKeyDetection=1\n"
                "Color=64\n"
                "Encoding=16\n"
                "UseOwnRepeaterOnly=1\n"
                "EnableDriver=0\n"
                "Repeater=rep.example\n"
                "RepeaterKey=" + broker::scrambleText("E", "", "s3cret", false, false) + "\n");
    const Configuration c = load();
    EXPECT_EQ(c.configuredHost, "broker.example");
    EXPECT_EQ(c.defaultPort, 6000);
    EXPECT_EQ(c.brokerKeyPath, "/keys/broker.pem");
    EXPECT_EQ(c.logLevelSetting, 4);
    EXPECT_FALSE(c.autoScaling);
    EXPECT_FALSE(c.localInputEnabled);
    EXPECT_TRUE(c.disableKeyDetection);
    EXPECT_EQ(c.colorDepth, 64);
    EXPECT_EQ(c.preferredEncodingSetting, 16);
    EXPECT_TRUE(c.useOwnRepeaterOnly);
    EXPECT_FALSE(c.enableDriver);
    EXPECT_EQ(c.ownRepeaterHost, "rep.example");
    EXPECT_EQ(c.ownRepeaterKey, "s3cret");
}

TEST_F(ConfigurationTest, ValuesThatKeepTheirDefaults) {
    struct Case {
        const char* line;
        int port;
        bool ownRepeaterOnly;
        bool enableDriver;
        const char* repeater;
    };
    // Each row checks all four fields, so a bad value must not disturb its neighbours either.
    // "EnableDriver=2" gives false although the default is true: a present value other than 1
    // switches the flag off instead of falling back. Only exactly three dots count as empty; four
    // are kept as a host name.
    const Case cases[] = {
        {"Port=0", 5555, false, true, ""},
        {"Port=-1", 5555, false, true, ""},
        {"Port=abc", 5555, false, true, ""},
        {"Port=443", 443, false, true, ""},
        {"UseOwnRepeaterOnly=2", 5555, false, true, ""},  // only 1 sets the flag
        {"EnableDriver=2", 5555, false, false, ""},       // only 1 sets the flag
        {"Repeater=...", 5555, false, true, ""},          // "..." counts as empty
        {"Repeater=....", 5555, false, true, "...."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        writeConfig(std::string(c.line) + "\n");
        const Configuration config = load();
        EXPECT_EQ(config.defaultPort, c.port);
        EXPECT_EQ(config.useOwnRepeaterOnly, c.ownRepeaterOnly);
        EXPECT_EQ(config.enableDriver, c.enableDriver);
        EXPECT_EQ(config.ownRepeaterHost, c.repeater);
    }
}

TEST_F(ConfigurationTest, DisableKeyDetectionDefaultFollowsTheControlKey) {
    // No file exists for these first two loads, so the argument alone decides. Once the key is in
    // the file, its value wins in both directions.
    EXPECT_TRUE(load(true).disableKeyDetection);
    EXPECT_FALSE(load(false).disableKeyDetection);
    writeConfig("DisableKeyDetection=0\n");
    EXPECT_FALSE(load(true).disableKeyDetection);
    writeConfig("DisableKeyDetection=1\n");
    EXPECT_TRUE(load(false).disableKeyDetection);
}

TEST_F(ConfigurationTest, RepeaterKeyIsStoredScrambledAsDecimalList) {
    Configuration c = load();
    c.ownRepeaterHost = "rep.example";
    // The semicolon and "#" could be taken for comment marks in an ini file, and "ő" exists in
    // Windows-1250 but not in Latin-1, so a wrong code page would spoil the round trip.
    c.ownRepeaterKey = "Key;with#odd chars ő";
    c.saveSettings(m_dir.str());

    const std::string saved = stored("RepeaterKey");
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved[0], ',');
    // With digits and commas only, no special character of the key can reach the ini syntax.
    EXPECT_EQ(saved.find_first_not_of(",0123456789"), std::string::npos) << saved;
    EXPECT_EQ(readFile(file()).find("Key;with"), std::string::npos);
    // Scrambled with the default key over Windows-1250.
    EXPECT_EQ(broker::scrambleText("D", "", saved, false, false), "Key;with#odd chars ő");

    const Configuration again = load();
    EXPECT_EQ(again.ownRepeaterKey, "Key;with#odd chars ő");
    EXPECT_EQ(again.ownRepeaterHost, "rep.example");
}

TEST_F(ConfigurationTest, HandEditedRepeaterKeyLoadsEmpty) {
    const std::string good = broker::scrambleText("E", "", "s3cret", false, false);
    // Raise the last byte value by one (the wire's last byte carries the key's first letter).
    const size_t lastComma = good.rfind(',');
    const int last = std::stoi(good.substr(lastComma + 1));
    // The remainder keeps the number a valid byte, 255 becoming 0, so the list stays well formed
    // and only its content is wrong.
    const std::string tampered = good.substr(0, lastComma + 1) + std::to_string((last + 1) % 256);

    // A changed byte, unscrambled text, a short list and plain garbage must all load as an empty
    // key, without an exception.
    const std::string values[] = {tampered, "s3cret", ",1,2,3", "garbage,,,"};
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        writeConfig("RepeaterKey=" + v + "\n");
        EXPECT_EQ(load().ownRepeaterKey, "");
    }
}

TEST_F(ConfigurationTest, SaveSettingsWritesItsKeysAndKeepsTheRest) {
    writeFile(file(),
              "; edited by hand\n"
              "[Other]\n"
              "Keep=me\n"
              "[Tarnwick]\n"
              "Host=broker.example\n"
              "Port=6000\n"
              "Log=4\n"
              "AutoScaling=1\n"
              "Color=256\n"
              "Unknown=stays\n");
    Configuration c = load();
    c.autoScaling = false;
    c.colorDepth = 8;
    c.ownRepeaterHost = "own.example";
    c.ownRepeaterKey = "";
    // Fields the settings window does not own are not written back.
    c.defaultPort = 1234;
    c.logLevelSetting = 0;
    c.configuredHost = "changed.example";
    c.saveSettings(m_dir.str());

    // The whole text is compared, so comments, other sections, unknown keys and line order must
    // survive. Keys already present change in place, and the two missing ones are added at the end
    // of the section. Port, Log and Host keep the file's values despite the changed fields.
    EXPECT_EQ(readFile(file()),
              "; edited by hand\n"
              "[Other]\n"
              "Keep=me\n"
              "[Tarnwick]\n"
              "Host=broker.example\n"
              "Port=6000\n"
              "Log=4\n"
              "AutoScaling=0\n"
              "Color=8\n"
              "Unknown=stays\n"
              "Repeater=own.example\n"
              "RepeaterKey=\n");
    // The file existed before the save, so its permissions must be narrowed to the owner as well,
    // not just set on creation. The mask drops the file-type bits from the mode.
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Configuration again = load();
    EXPECT_FALSE(again.autoScaling);
    EXPECT_EQ(again.colorDepth, 8);
    EXPECT_EQ(again.ownRepeaterHost, "own.example");
    EXPECT_EQ(again.ownRepeaterKey, "");
    EXPECT_EQ(again.defaultPort, 6000);
}

TEST_F(ConfigurationTest, SaveSettingsCreatesTheFile) {
    Configuration c = load();
    c.saveSettings(m_dir.str());
    EXPECT_EQ(stored("AutoScaling"), "1");
    EXPECT_EQ(stored("Color"), "256");
    // An empty result means the key was written without a value; a key not written at all would
    // give "<absent>", as Host does.
    EXPECT_EQ(stored("Repeater"), "");
    EXPECT_EQ(stored("Host"), "<absent>");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(load().autoScaling);
}

TEST_F(ConfigurationTest, BrokerKeyFileReplacesTheBuiltInKey) {
    EXPECT_NE(load().brokerPublicKeyPem().find("BEGIN RSA PUBLIC KEY"), std::string::npos);
    // This is no complete key, which shows that the file's text is handed back as it stands,
    // without being parsed.
    writeFile(m_dir.path() / "broker.pem", "-----BEGIN RSA PUBLIC KEY-----\nXYZ\n");
    writeConfig("BrokerKey=" + (m_dir.path() / "broker.pem").string() + "\n");
    EXPECT_EQ(load().brokerPublicKeyPem(), "-----BEGIN RSA PUBLIC KEY-----\nXYZ\n");
    writeConfig("BrokerKey=" + (m_dir.path() / "missing.pem").string() + "\n");
    EXPECT_EQ(testing_support::thrownMessage([&] { load().brokerPublicKeyPem(); }),
              "Cannot read the broker key file " + (m_dir.path() / "missing.pem").string());
}

// An administrator's file sets every user's broker; a user's own key still wins.
TEST_F(ConfigurationTest, SystemFileIsReadFirstAndUserKeysWin) {
    writeFile(systemFile(),
              "[Tarnwick]\nHost=broker.corp.example\nPort=6000\nBrokerKey=/etc/lumora/broker.pem\n"
              "Color=64\nRepeater=rep.corp.example\n");
    Configuration c = loadWithSystemFile();
    EXPECT_EQ(c.configuredHost, "broker.corp.example");
    EXPECT_EQ(c.defaultPort, 6000);
    EXPECT_EQ(c.brokerKeyPath, "/etc/lumora/broker.pem");
    EXPECT_EQ(c.colorDepth, 64);
    EXPECT_EQ(c.ownRepeaterHost, "rep.corp.example");

    writeConfig("Port=7000\nColor=8\nRepeater=\n");
    c = loadWithSystemFile();
    EXPECT_EQ(c.configuredHost, "broker.corp.example");
    EXPECT_EQ(c.defaultPort, 7000);
    EXPECT_EQ(c.colorDepth, 8);
    EXPECT_EQ(c.ownRepeaterHost, "");  // an empty value of the user's is the user's choice
    EXPECT_TRUE(c.warnings.empty());
}

// Saving the settings pins only what the user changed: a value left as the administrator set
// it follows later changes of the system file.
TEST_F(ConfigurationTest, SaveSettingsLeavesTheSystemFilesValuesToIt) {
    writeFile(systemFile(), "[Tarnwick]\nRepeater=rep.corp.example\nColor=64\n");
    Configuration c = loadWithSystemFile();
    c.colorDepth = 8;
    c.saveSettings(m_dir.str());
    // Repeater is left out because it still equals the system file's value and the user's file did
    // not hold it. AutoScaling and RepeaterKey are not in the system file, so they are written
    // even at their defaults.
    EXPECT_EQ(readFile(file()), "[Tarnwick]\nAutoScaling=1\nColor=8\nRepeaterKey=\n");

    writeFile(systemFile(), "[Tarnwick]\nRepeater=rep2.corp.example\nColor=64\n");
    c = loadWithSystemFile();
    EXPECT_EQ(c.ownRepeaterHost, "rep2.corp.example");
    EXPECT_EQ(c.colorDepth, 8);

    // A key the user's file already holds is written even when it equals the system's.
    c.colorDepth = 64;
    // If the equal value were skipped here, the old "Color=8" would stay in the user's file and
    // win at the next load.
    c.saveSettings(m_dir.str());
    EXPECT_EQ(stored("Color"), "64");
}

// Keys before the section line or in another section are what a file written without
// "[Tarnwick]" holds: they are ignored, and each is named with its file and line.
TEST_F(ConfigurationTest, KeysOutsideTheSectionAreIgnoredWithAWarning) {
    writeFile(systemFile(), "Log=4\n[Tarnwick]\nPort=6000\n");
    writeFile(file(),
              "; written by hand\nHost=broker.example\nPort=7000\n[Tarnwick]\nColor=8\n"
              "[Lumora]\nBrokerKey=/keys/broker.pem\n");
    const Configuration c = loadWithSystemFile();
    EXPECT_EQ(c.configuredHost, "");
    // The user's 7000 stands above the section line, so the system file's 6000 remains.
    EXPECT_EQ(c.defaultPort, 6000);
    EXPECT_EQ(c.brokerKeyPath, "");
    EXPECT_EQ(c.logLevelSetting, 0);
    EXPECT_EQ(c.colorDepth, 8);
    const std::string tail =
        " is ignored: it is outside the section [Tarnwick]. Put it below the "
        "line [Tarnwick].";
    const std::vector<std::string> expected = {
        "The key \"Log\" in " + systemFile() + " line 1" + tail,
        "The key \"Host\" in " + file().string() + " line 2" + tail,
        "The key \"Port\" in " + file().string() + " line 3" + tail,
        "The key \"BrokerKey\" in " + file().string() + " line 7" + tail,
    };
    EXPECT_EQ(c.warnings, expected);
}

}  // namespace
