#include "core/broker/ProgramSetup.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/util/Log.h"
#include "support/TestSupport.h"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(ProgramSetupTest, LanguageFromLocale) {
    // The letters before "-" or "_" are taken in capitals, so "hu_HU" gives "HU". Two leading
    // letters alone are not enough: "POSIX" gives "EN" and not "PO".
    const std::pair<const char*, const char*> cases[] = {
        {"de-AT", "DE"}, {"de_AT.UTF-8", "DE"}, {"hu_HU", "HU"}, {"pt_BR.UTF-8", "PT"},
        {"fr", "FR"},    {"C", "EN"},           {"POSIX", "EN"}, {"", "EN"},
        {"1x", "EN"},
    };
    for (const auto& [locale, expected] : cases) {
        EXPECT_EQ(broker::languageFromLocale(locale), expected) << locale;
    }
}

TEST(ProgramSetupTest, PreparesFoldersLogAndConfiguration) {
    TempDir home;
    const std::string folder = (home.path() / "user").string();
    // Must be set before prepare, which takes its home folder from here; otherwise the test would
    // work in the user's own folder.
    setenv("LUMORA_HOME", folder.c_str(), 1);
    // Created with wider rights than wanted, so the check for 0700 below proves that prepare
    // narrows a folder that already exists.
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(std::filesystem::path(folder) / "tarnwick.ini", "[Tarnwick]\nLog=2\n");

    const broker::ProgramSetup first = broker::ProgramSetup::prepare("de_DE.UTF-8", false);
    EXPECT_EQ(first.homeFolder, folder + "/");
    EXPECT_EQ(first.language, "DE");
    EXPECT_EQ(first.clientAuthPrivateKeyFile, folder + "/ClientAuth.pkey");
    EXPECT_EQ(first.launchScriptFile, folder + "/tarnwick_exec.sh");
    // The test executable has no "ssvnc/x11vnc" beside it: the supporter edition.
    EXPECT_FALSE(first.supportedEdition);
    EXPECT_EQ(first.config.logLevelSetting, 2);
    // The level from the ini file must also reach the logger, not just the configuration object.
    EXPECT_EQ(util::logLevel(), 2);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Creates the log file that the second prepare renames.
    util::logLine('i', "test", "first run");
    const broker::ProgramSetup second = broker::ProgramSetup::prepare("C", false);
    // The previous run's log survives as ".old"; the new log starts empty.
    EXPECT_NE(readFile(second.logPath + ".old").find("first run"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(second.logPath));
    // The temporary folder goes away with this test, so later log lines must not point into it.
    util::setLogPath("");
    unsetenv("LUMORA_HOME");
}

// The system-wide file is read, and a key the program ignores is reported on standard error
// and in the log (whose level the well-placed "Log" sets).
TEST(ProgramSetupTest, ReadsTheSystemFileAndReportsIgnoredKeys) {
    TempDir home;
    const std::string folder = (home.path() / "user").string();
    setenv("LUMORA_HOME", folder.c_str(), 1);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    writeFile(std::filesystem::path(folder) / "tarnwick.ini",
              "Host=broker.example\n[Tarnwick]\nLog=1\n");
    const std::string systemFile = (home.path() / "lumora.conf").string();
    writeFile(systemFile, "[Tarnwick]\nPort=6000\n");

    testing::internal::CaptureStderr();
    const broker::ProgramSetup s = broker::ProgramSetup::prepare("C", false, systemFile);
    const std::string err = testing::internal::GetCapturedStderr();
    util::setLogPath("");
    unsetenv("LUMORA_HOME");

    EXPECT_EQ(s.config.defaultPort, 6000);
    EXPECT_EQ(s.config.configuredHost, "");
    const std::string warning = "The key \"Host\" in " + folder +
                                "/tarnwick.ini line 1 is ignored: it is outside the section "
                                "[Tarnwick]. Put it below the line [Tarnwick].";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_NE(readFile(s.logPath).find(" Main " + warning), std::string::npos);
}

}  // namespace
