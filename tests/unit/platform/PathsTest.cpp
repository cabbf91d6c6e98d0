/*
 * Checks which folders the platform code picks, by changing environment variables and then looking
 * at real folders and their permission bits. The fixture's set() notes the old value of a variable
 * and TearDown puts it back, so a test must make its changes through set() to leave the process as
 * it found it. Folders are created below a TempDir. The remaining tests look at the running
 * executable and at a file beside the program that decides the edition.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/platform/Paths.h"
#include "support/TestSupport.h"

namespace {

using testing_support::TempDir;

// Sets or unsets environment variables for one test and restores them afterwards.
class PathsTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& [name, value] : m_saved) {
            // An empty optional stands for a variable that did not exist; it is removed again, as
            // setting it to an empty text would be a different state.
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const char* value) {
        // Only the first change of a name is saved. TempFolderFollowsTheEnvironment sets TMPDIR
        // once per case, and a later save would record the test's own value. The old text is
        // copied before setenv, which may invalidate the pointer from getenv.
        if (!m_saved.contains(name)) {
            const char* old = ::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name.c_str(), value, 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    static unsigned modeOf(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask keeps the set-ID and sticky bits besides the nine permission bits, so a
        // comparison with 0700 fails if one of them is set.
        return info.st_mode & 07777;
    }

private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST_F(PathsTest, UserFolderIsLumoraHomeCreatedPrivate) {
    TempDir dir;
    // Neither "a" nor "home" exists yet, so both have to be created, and both private. The
    // variable ends in a slash here, which must not be doubled in the result.
    const std::filesystem::path home = dir.path() / "a" / "home";
    set("LUMORA_HOME", (home.string() + "/").c_str());

    EXPECT_EQ(platform::userFolder(), home.string() + "/");
    EXPECT_EQ(modeOf(home), 0700u);
    EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
}

TEST_F(PathsTest, UserFolderNarrowsAnExistingOpenFolder) {
    TempDir dir;
    const std::filesystem::path home = dir.path() / "home";
    // The mode given by create_directory depends on the umask, so the chmod calls below set known
    // starting modes.
    std::filesystem::create_directory(home);
    ::chmod(home.c_str(), 0755);
    ::chmod(dir.path().c_str(), 0755);
    set("LUMORA_HOME", home.c_str());

    EXPECT_EQ(platform::userFolder(), home.string() + "/");
    EXPECT_EQ(modeOf(home), 0700u);
    EXPECT_EQ(modeOf(dir.path()), 0755u);  // folders above are not ours to change
}

TEST_F(PathsTest, UserFolderWithoutLumoraHomeIsTheDataFolderWithTarnwick) {
    TempDir dir;
    set("LUMORA_HOME", nullptr);
    set("XDG_DATA_HOME", (dir.path() / "data").c_str());
    EXPECT_EQ(platform::userFolder(), (dir.path() / "data" / "Tarnwick").string() + "/");

    set("XDG_DATA_HOME", "relative/is/ignored");
    set("HOME", dir.path().c_str());
    // A relative XDG_DATA_HOME counts as not set, and the path is then built from HOME.
    const std::filesystem::path expected = dir.path() / ".local" / "share" / "Tarnwick";
    EXPECT_EQ(platform::userFolder(), expected.string() + "/");
    EXPECT_EQ(modeOf(expected), 0700u);
}

TEST_F(PathsTest, UserFolderReportsAFolderThatCannotBeMade) {
    TempDir dir;
    // A regular file takes the place of the folder, which gives the system's "Not a directory"
    // text in the message.
    testing_support::writeFile(dir.path() / "file", "x");
    set("LUMORA_HOME", (dir.path() / "file").c_str());
    EXPECT_EQ(testing_support::thrownMessage([] { platform::userFolder(); }),
              "Cannot create the folder " + (dir.path() / "file").string() + ": Not a directory");
}

TEST_F(PathsTest, TempFolderFollowsTheEnvironment) {
    struct Case {
        const char* tmpdir;
        const char* tmp;
        const char* temp;
        const char* folder;
    };
    // The order is TMPDIR, TMP, TEMP and then /tmp. An empty value is passed over like a missing
    // one, and a slash is added only where none is present: "/a" gives "/a/", while "/b/" stays.
    const Case cases[] = {
        {"/a", "/b", "/c", "/a/"},
        {nullptr, "/b/", "/c", "/b/"},
        {"", "", "/c", "/c/"},
        {nullptr, nullptr, nullptr, "/tmp/"},
    };
    for (const Case& c : cases) {
        set("TMPDIR", c.tmpdir);
        set("TMP", c.tmp);
        set("TEMP", c.temp);
        EXPECT_EQ(platform::tempFolder(), c.folder);
    }
}

TEST_F(PathsTest, ProgramFolderAndNameAreThoseOfTheRunningExecutable) {
    const std::string folder = platform::programFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '/');
    // This ties the test to the name of its binary; renaming the build target means changing it
    // here too.
    EXPECT_EQ(platform::executableName(), "PathsTest");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder + platform::executableName()));
}

TEST_F(PathsTest, EditionFollowsTheServerBesideTheProgram) {
    TempDir dir;
    EXPECT_FALSE(platform::isSupportedPersonEdition(dir.str()));
    std::filesystem::create_directories(dir.path() / "ssvnc" / "x11vnc");  // a folder is no server
    EXPECT_FALSE(platform::isSupportedPersonEdition(dir.str()));
    std::filesystem::remove(dir.path() / "ssvnc" / "x11vnc");
    // An empty file is enough: its presence counts, not its content.
    testing_support::writeFile(dir.path() / "ssvnc" / "x11vnc", "");
    EXPECT_TRUE(platform::isSupportedPersonEdition(dir.str()));
}

}  // namespace
