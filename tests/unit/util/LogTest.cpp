/*
 * Drives the program-wide logger through a real file and reads back what it wrote. The fixture
 * points the logger at a file in a temporary folder with level 0, so a test must raise the level
 * before it can expect output. Lines go in through logLine and come back through writtenLines,
 * which checks and strips the time stamps. The tests of exact stamps and shortening call
 * formatLogLine with a fixed time instead, because the stamp of a written line depends on the
 * clock. Path, level and last step are shared by the whole process, so a test that changes the
 * path must set it again before logging to another file.
 */
#include "core/util/Log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/util/DateTime.h"
#include "support/TestSupport.h"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::thrownMessage;
using testing_support::writeFile;

// The log is program-wide state: each test gets its own file and leaves logging off.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = (m_dir.path() / "lumora.log").string();
        util::setLogPath(m_path);
        util::setLogLevel(0);
    }
    void TearDown() override {
        util::setLogLevel(0);
        util::setLogPath("");
    }

    // The file's lines without their time stamps, as "category text|..."; fails on a line
    // that lacks the stamp or the CR LF ending.
    std::string writtenLines() const {
        // 24 characters long, including the blank before the category, which is compared literally
        // like the other separators.
        static const std::string kStamp = "####.##.##-##:##:##:### ";  // # is a digit
        const std::string content = readFile(m_path);
        std::string out;
        size_t start = 0;
        // After the loop, start is one past the last LF, so it equals the content's size only if
        // the file is empty or ends with a line end.
        for (size_t lf = content.find('\n'); lf != std::string::npos;
             start = lf + 1, lf = content.find('\n', start)) {
            const std::string line = content.substr(start, lf - start);
            // At least 25 characters are required, so the index below stays inside the line and
            // the length passed to substr cannot wrap below zero.
            bool stamped = line.size() > kStamp.size() && line.back() == '\r';
            for (size_t i = 0; stamped && i < kStamp.size(); ++i) {
                const bool digit = line[i] >= '0' && line[i] <= '9';
                stamped = kStamp[i] == '#' ? digit : line[i] == kStamp[i];
            }
            if (!stamped) {
                // ADD_FAILURE lets the scan go on; the fatal macros cannot be used in a function
                // that returns a value.
                ADD_FAILURE() << "badly formed line: " << line;
                continue;
            }
            // Cuts off the stamp and the CR: a 37-character line leaves 37 - 24 - 1 = 12
            // characters, such as "Main earlier".
            out += line.substr(kStamp.size(), line.size() - kStamp.size() - 1) + "|";
        }
        EXPECT_EQ(start, content.size()) << "text after the last line end";
        return out;
    }

    // The order matches the levels 1 to 5 that first let each letter through, so raising the level
    // by one adds one entry at the end of the expected text.
    void writeOneOfEach() {
        util::logLine('e', "Main", "error");
        util::logLine('i', "Main", "info");
        util::logLine('v', "test", "verbose");
        util::logLine('d', "comm_out", "traffic");
        util::logLine('x', "Main", "other");
    }

    TempDir m_dir;
    std::string m_path;
};

TEST_F(LogTest, LevelDecidesWhichLinesAreWritten) {
    struct Case {
        int level;
        const char* expected;
    };
    const Case cases[] = {
        {0, ""},
        {1, "Main error|"},
        {2, "Main error|Main info|"},
        {3, "Main error|Main info|test verbose|"},
        {4, "Main error|Main info|test verbose|comm_out traffic|"},
        {5, "Main error|Main info|test verbose|comm_out traffic|Main other|"},
        {255, "Main error|Main info|test verbose|comm_out traffic|Main other|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        // The logger appends, so lines of the previous level would otherwise be counted again. The
        // path is not set anew, so the logger has to create the file again by itself.
        std::filesystem::remove(m_path);
        util::setLogLevel(c.level);
        writeOneOfEach();
        EXPECT_EQ(writtenLines(), c.expected);
    }
}

TEST_F(LogTest, LevelZeroDoesNotCreateTheFile) {
    util::logLine('e', "Main", "error");
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(LogTest, AppendsToAnExistingFile) {
    writeFile(m_path, "2024.01.01-00:00:00:000 Main earlier\r\n");
    // Level 4 is the lowest that writes 'd' lines.
    util::setLogLevel(4);
    util::logLine('d', "comm_in", "LUMORA_USER_CONNECT_REQ;OK;123456789");
    EXPECT_EQ(writtenLines(), "Main earlier|comm_in LUMORA_USER_CONNECT_REQ;OK;123456789|");
}

// Covers three reasons for writing nothing: level 0, a 'd' line at level 3, and an empty path. The
// last step has to change in all three.
TEST_F(LogTest, LastStepIsSetEvenWhenNothingIsWritten) {
    util::logLine('d', "comm_out", "not written at level 0");
    EXPECT_EQ(util::lastStep(), "comm_out not written at level 0");

    util::setLogLevel(3);
    util::logLine('d', "comm", "above the level");
    EXPECT_EQ(util::lastStep(), "comm above the level");

    util::setLogPath("");
    // The level would let the line through, so the empty path alone keeps it out of a file.
    util::setLogLevel(4);
    util::logLine('e', "Main", "no file");
    EXPECT_EQ(util::lastStep(), "Main no file");
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(LogTest, UnwritableFileDropsLinesAndIsReportedOnce) {
    const std::filesystem::path folder = m_dir.path() / "missing-folder";
    std::filesystem::create_directory(m_dir.path() / "a-folder");
    // A log in a folder that does not exist, and one whose name is taken by a folder.
    const std::string paths[] = {(folder / "lumora.log").string(),
                                 (m_dir.path() / "a-folder").string()};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        util::setLogPath(path);
        util::setLogLevel(1);
        // Capturing starts before the threads do, since any of them may be the one that reports
        // the failure.
        testing::internal::CaptureStderr();
        // Background tasks log at once; none of them may be stopped by the failure.
        std::vector<std::thread> tasks;
        for (int t = 0; t < 4; ++t)
            tasks.emplace_back([] {
                for (int i = 0; i < 50; ++i) util::logLine('e', "Main", "x");
            });
        for (std::thread& task : tasks) task.join();
        EXPECT_EQ(thrownMessage([] { util::logLine('e', "Main", "x"); }), "<no exception>");
        const std::string reported = testing::internal::GetCapturedStderr();
        // All threads log the same text, so the result does not depend on which one came last.
        EXPECT_EQ(util::lastStep(), "Main x");
        // Counts how often the path appears in the error output: 4 x 50 + 1 = 201 failed lines
        // must name it once.
        size_t count = 0;
        for (size_t at = reported.find(path); at != std::string::npos;
             at = reported.find(path, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << reported;
    }
    // Once the folder exists, lines are written again.
    util::setLogPath(paths[0]);
    std::filesystem::create_directory(folder);
    util::logLine('e', "Main", "y");
    std::ifstream in(folder / "lumora.log");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find(" Main y"), std::string::npos);
}

TEST_F(LogTest, StampCategoryAndText) {
    // Single digits are padded: month 3 becomes 03 and 42 milliseconds become 042.
    const double when = util::encodeDateTime({2024, 3, 1, 14, 5, 9, 42});
    EXPECT_EQ(util::formatLogLine(when, "comm_out", "text"),
              "2024.03.01-14:05:09:042 comm_out text");
    const double midnight = util::encodeDateTime({2024, 12, 31, 0, 0, 0, 0});
    // An empty text still leaves the blank after the category.
    EXPECT_EQ(util::formatLogLine(midnight, "Main", ""), "2024.12.31-00:00:00:000 Main ");
}

// Up to 180 characters are kept. A longer text becomes its first 72 characters, "..." and its last
// 5, which makes 80. The limit applies to the text alone, without stamp and category.
TEST_F(LogTest, LongTextsAreShortened) {
    const double when = util::encodeDateTime({2024, 3, 1, 14, 5, 9, 42});
    const std::string stamp = "2024.03.01-14:05:09:042 c ";
    const std::string h72(72, 'h');

    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Built in loops because std::string's repeat constructor takes a single char, while these
    // letters are two bytes each in UTF-8.
    std::string e72, e123;
    for (int i = 0; i < 72; ++i) e72 += "é";
    for (int i = 0; i < 123; ++i) e123 += "ő";
    std::string o100;
    for (int i = 0; i < 100; ++i) o100 += "ő";
    // Exactly at the limit; the 181-character case is the shortest that is cut.
    const std::string a180(180, 'a');

    const Case cases[] = {
        {"200 characters", h72 + std::string(123, 'm') + "TAIL5", h72 + "..." + "TAIL5"},
        {"181 characters", h72 + std::string(104, 'm') + "TAIL5", h72 + "..." + "TAIL5"},
        {"180 characters kept", a180, a180},
        // 200 characters in 400+ bytes: counted and cut by characters, not bytes.
        {"multi-byte 200 characters", e72 + e123 + "日本語ab", e72 + "..." + "日本語ab"},
        {"multi-byte 100 characters kept", o100, o100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(util::formatLogLine(when, "c", c.text), stamp + c.expected);
    }
}

TEST_F(LogTest, WrittenLineIsShortenedToo) {
    util::setLogLevel(4);
    util::logLine('d', "comm_in", std::string(72, 'h') + std::string(123, 'm') + "TAIL5");
    EXPECT_EQ(writtenLines(), "comm_in " + std::string(72, 'h') + "...TAIL5|");
}

// The current log replaces an existing ".old" file, so "oldest" is gone after the first call. The
// second call finds no current log and must not remove the one kept.
TEST_F(LogTest, RotationKeepsOnePreviousLog) {
    const std::string old = m_path + ".old";
    writeFile(old, "oldest\r\n");
    writeFile(m_path, "previous run\r\n");
    util::rotateLogFile(m_path);
    EXPECT_FALSE(std::filesystem::exists(m_path));
    EXPECT_EQ(readFile(old), "previous run\r\n");

    // Without a current log the previous one stays.
    util::rotateLogFile(m_path);
    EXPECT_EQ(readFile(old), "previous run\r\n");
}

}  // namespace
