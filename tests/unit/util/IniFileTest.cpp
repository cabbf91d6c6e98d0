/*
 * Checks reading, editing and saving of INI files against real files in a temporary folder. A
 * typical test writes raw text, opens it with IniFile and compares what the typed readers return,
 * with fallbacks chosen to differ from the stored values where that matters. Tests that change
 * something call a write method, then save(), and then look at the exact bytes or open the path
 * with a second IniFile, so that the result comes from disk and not from the first object's
 * memory.
 */
#include "core/util/IniFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::thrownMessage;
using testing_support::writeFile;
using util::IniFile;

// GoogleTest builds a new fixture object for each test, so the tests share no folder and can reuse
// the same file name. path() only forms a name; it creates nothing.
class IniFileTest : public ::testing::Test {
protected:
    std::string path(const char* name = "test.ini") const { return (m_dir.path() / name).string(); }
    TempDir m_dir;
};

TEST_F(IniFileTest, MissingFileReadsFallbacks) {
    const IniFile ini(path("absent.ini"));
    EXPECT_FALSE(ini.value("Tarnwick", "Host").has_value());
    EXPECT_EQ(ini.readString("Tarnwick", "Host", "fallback"), "fallback");
    EXPECT_EQ(ini.readInteger("Tarnwick", "Port", 5555), 5555);
    // Asking with both fallbacks shows that the answer comes from the argument and not from a
    // built-in default.
    EXPECT_TRUE(ini.readBool("Tarnwick", "AutoScaling", true));
    EXPECT_FALSE(ini.readBool("Tarnwick", "AutoScaling", false));
    // Opening and reading must not create the file.
    EXPECT_FALSE(std::filesystem::exists(path("absent.ini")));
}

TEST_F(IniFileTest, ReadsValuesOfTheRightSection) {
    // Other comes first and has its own Host, so a lookup that ignored sections would return the
    // wrong one. The lines end in CRLF, and the carriage return must not end up in a value.
    writeFile(path(),
              "; a comment\r\n"
              "[Other]\r\n"
              "Host=other.example\r\n"
              "[Tarnwick]\r\n"
              "Host=broker.example\r\n"
              "  Port = 6000\r\n"
              "Repeater=rep.example:5901=x\r\n"
              "Empty=\r\n");
    const IniFile ini(path());
    EXPECT_EQ(ini.readString("Tarnwick", "Host", ""), "broker.example");
    EXPECT_EQ(ini.readString("Other", "Host", ""), "other.example");
    EXPECT_EQ(ini.readInteger("Tarnwick", "Port", 0), 6000);
    // Only the first "=" separates key and value.
    EXPECT_EQ(ini.readString("Tarnwick", "Repeater", ""), "rep.example:5901=x");
    // An empty value is present, not absent.
    EXPECT_EQ(ini.readString("Tarnwick", "Empty", "fallback"), "");
    EXPECT_EQ(ini.readString("Tarnwick", "Missing", "fallback"), "fallback");
    EXPECT_EQ(ini.readString("Nowhere", "Host", "fallback"), "fallback");
}

TEST_F(IniFileTest, HandEditedBlanksAroundTheValueAreIgnored) {
    // The last line ends in a bare line feed while the others use CRLF, so both endings have to
    // work within one file.
    writeFile(path(),
              "[Tarnwick]\r\n"
              "Host = broker.example\r\n"
              "Repeater =\t rep.example:5901 \t\r\n"
              "Blank =   \r\n"
              "Inner = two  words\n");
    const IniFile ini(path());
    EXPECT_EQ(ini.readString("Tarnwick", "Host", ""), "broker.example");
    // value() trims as well, not just the typed readers. An absent optional would compare unequal
    // to the text, so this also checks presence.
    EXPECT_EQ(ini.value("Tarnwick", "Host"), "broker.example");
    EXPECT_EQ(ini.readString("Tarnwick", "Repeater", ""), "rep.example:5901");
    // A value of blanks only is present and empty, not absent.
    EXPECT_EQ(ini.readString("Tarnwick", "Blank", "fallback"), "");
    // Blanks inside the value are part of it.
    EXPECT_EQ(ini.readString("Tarnwick", "Inner", ""), "two  words");
}

TEST_F(IniFileTest, ByteOrderMarkDoesNotHideTheFirstSection) {
    // The mark's three bytes stand before the bracket; unless they are skipped, the line does not
    // begin with "[" and is no section header. A hex escape takes in all hex digits that follow,
    // and "[" ends it here.
    writeFile(path(), "\xEF\xBB\xBF[Tarnwick]\nHost=broker.example\n");
    EXPECT_EQ(IniFile(path()).readString("Tarnwick", "Host", ""), "broker.example");
}

// Found by fuzzing: saving dropped the first line's mark, so a second mark became the first and
// the stray line "<mark>[Tarnwick]" turned into a section that took over the keys below it.
TEST_F(IniFileTest, SavingKeepsTheFirstLinesByteOrderMark) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string text;
        int portBefore;  // Tarnwick/Port as read before the write; 0 when absent
    };
    // With two marks only the first is skipped, so the line is no header, Tarnwick does not exist
    // and its Port reads as the fallback 0.
    for (const Case& c : {Case{bom + "[Tarnwick]\nPort=5900\n", 5900},
                          Case{bom + bom + "[Tarnwick]\nPort=-16\n", 0}}) {
        SCOPED_TRACE(c.portBefore);
        writeFile(path(), c.text);
        IniFile ini(path());
        EXPECT_EQ(ini.readInteger("Tarnwick", "Port", 0), c.portBefore);
        // The empty section name stands for keys above the first header. The value is recorded
        // rather than fixed, because what matters is that saving leaves it alone.
        const int otherBefore = ini.readInteger("", "Port", 0);
        // In the first case this replaces 5900; in the second it has to add the section, without
        // touching the stray Port line.
        ini.writeInteger("Tarnwick", "Port", 5901);
        ini.save();
        const IniFile back(path());
        EXPECT_EQ(back.readInteger("Tarnwick", "Port", 0), 5901);
        EXPECT_EQ(back.readInteger("", "Port", 0), otherBefore);
    }
}

TEST_F(IniFileTest, IntegerFallbackOnGarbage) {
    writeFile(path(),
              "[S]\nGood=42\nNegative=-7\nSpaced= 12 \nWord=abc\nTrailing=12abc\n"
              "Empty=\nHuge=99999999999\nFloat=1.5\n");
    const IniFile ini(path());
    struct Case {
        const char* key;
        int expected;
    };
    // The whole value must be a number that fits an int. "12abc" does not become 12, "1.5" does
    // not become 1, and 99999999999, beyond the 32-bit range, is neither clamped nor wrapped; all
    // give the fallback 99.
    const Case cases[] = {
        {"Good", 42},   {"Negative", -7}, {"Spaced", 12}, {"Word", 99},  {"Trailing", 99},
        {"Empty", 99},  {"Huge", 99},     {"Float", 99},  {"Missing", 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(ini.readInteger("S", c.key, 99), c.expected);
    }
}

TEST_F(IniFileTest, BooleansAreOneAndZero) {
    writeFile(path(), "[S]\nOn=1\nOff=0\nWord=yes\nEmpty=\n");
    IniFile ini(path());
    EXPECT_TRUE(ini.readBool("S", "On", false));
    EXPECT_FALSE(ini.readBool("S", "Off", true));
    // "yes" is neither 1 nor 0, so the result follows the fallback both ways.
    EXPECT_TRUE(ini.readBool("S", "Word", true));
    EXPECT_FALSE(ini.readBool("S", "Word", false));
    EXPECT_FALSE(ini.readBool("S", "Empty", false));

    ini.writeBool("S", "On", false);
    ini.writeBool("S", "New", true);
    ini.save();
    // A changed key keeps its line and a new one goes to the end of its section. The unreadable
    // "yes" is left as it was.
    EXPECT_EQ(readFile(path()), "[S]\nOn=0\nOff=0\nWord=yes\nEmpty=\nNew=1\n");
}

TEST_F(IniFileTest, SaveKeepsOtherSectionsAndComments) {
    writeFile(path(),
              "; written by hand\n"
              "[Other]\n"
              "Keep=me\n"
              "\n"
              "[Tarnwick]\n"
              "# note about the host\n"
              "Host=broker.example\n"
              "Color=64\n"
              "[Last]\n"
              "Also=kept\n");
    IniFile ini(path());
    ini.writeInteger("Tarnwick", "Color", 8);
    ini.writeString("Tarnwick", "Repeater", "rep.example");
    ini.writeString("Fresh", "Key", "value");
    ini.save();
    // Color is replaced in place, Repeater goes after Tarnwick's last line and before [Last], and
    // the unknown section Fresh is appended at the end. Comments and the blank line keep their
    // positions.
    EXPECT_EQ(readFile(path()),
              "; written by hand\n"
              "[Other]\n"
              "Keep=me\n"
              "\n"
              "[Tarnwick]\n"
              "# note about the host\n"
              "Host=broker.example\n"
              "Color=8\n"
              "Repeater=rep.example\n"
              "[Last]\n"
              "Also=kept\n"
              "[Fresh]\n"
              "Key=value\n");

    const IniFile again(path());
    EXPECT_EQ(again.readInteger("Tarnwick", "Color", 0), 8);
    EXPECT_EQ(again.readString("Tarnwick", "Repeater", ""), "rep.example");
    EXPECT_EQ(again.readString("Other", "Keep", ""), "me");
    EXPECT_EQ(again.readString("Fresh", "Key", ""), "value");
}

TEST_F(IniFileTest, KeysAndSectionsIgnoreCase) {
    writeFile(path(), "[tarnwick]\nhost=broker.example\n");
    IniFile ini(path());
    EXPECT_EQ(ini.readString("Tarnwick", "Host", ""), "broker.example");
    ini.writeString("TARNWICK", "HOST", "other.example");
    ini.save();
    // The spelling already in the file wins: only the value changes, and no second section or key
    // in capitals appears.
    EXPECT_EQ(readFile(path()), "[tarnwick]\nhost=other.example\n");
}

TEST_F(IniFileTest, SaveCreatesFileWithOwnerOnlyMode) {
    // An existing file readable by others becomes private, and a new one starts private.
    writeFile(path(), "[S]\nA=1\n");
    // Setting the mode explicitly makes the starting point independent of the umask.
    ASSERT_EQ(::chmod(path().c_str(), 0644), 0);
    IniFile existing(path());
    existing.writeString("S", "B", "2");
    existing.save();

    IniFile fresh(path("fresh.ini"));
    fresh.writeString("Tarnwick", "Color", "256");
    fresh.save();

    for (const std::string& p : {path(), path("fresh.ini")}) {
        SCOPED_TRACE(p);
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask removes the file type bits, which st_mode holds along with the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(readFile(path("fresh.ini")), "[Tarnwick]\nColor=256\n");
    // No file with the .tmp suffix may remain beside the saved one.
    EXPECT_FALSE(std::filesystem::exists(path("fresh.ini") + ".tmp"));
}

// Opening and writing must succeed without the folder; the failure belongs to save(), which
// neither creates the folder nor stays silent.
TEST_F(IniFileTest, SaveIntoMissingFolderThrows) {
    IniFile ini((m_dir.path() / "no-such-folder" / "x.ini").string());
    ini.writeString("S", "A", "1");
    EXPECT_NE(thrownMessage([&] { ini.save(); }), "<no exception>");
}

}  // namespace
