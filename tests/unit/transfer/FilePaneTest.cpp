/*
 * Exercises the file pane and its text helpers without a window: sorting, marking, the cursor,
 * typed searches, taps, folder listings, drive lists and the wording of questions. Most pane tests
 * begin with mixedPane(), whose rows setRows() puts in name order, and then address rows by index
 * or through find(). An index holds only until the next sort or listing, which is why tests look
 * rows up again after a change. Times are passed in as milliseconds, so no test has to wait.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/transfer/FilePane.h"
#include "support/TestSupport.h"

namespace transfer {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

FileRow folderRow(const std::string& name, const std::string& date = "2024/01/01 10:00") {
    // The first field is the icon, 0 for folders and 1 for files; the last is the mark, off at
    // first.
    return {0, name, 0, date, true, false};
}
FileRow fileRow(const std::string& name, uint64_t size,
                const std::string& date = "2024/01/01 10:00") {
    return {1, name, size, date, false, false};
}

// Row names in display order, joined by blanks.
std::string names(const FilePane& pane) {
    std::string text;
    for (const FileRow& r : pane.rows()) text += (text.empty() ? "" : " ") + r.name;
    return text;
}

std::string mirrored(std::string key) {
    // Taking each byte from 255 reverses its rank, so an ascending comparison of mirrored keys
    // gives a descending order. The unsigned cast keeps bytes above 127 from turning negative.
    for (char& c : key) c = static_cast<char>(255 - static_cast<unsigned char>(c));
    return key;
}

// A mixed pane: "..", two folders, four files with sizes and dates out of order.
FilePane mixedPane() {
    FilePane pane(kLocalSeparator);
    // Two files share the size 300 to force a tie, and upper and lower case are mixed to show that
    // sorting ignores case. The file sizes add up to 7605.
    pane.setRows({fileRow("b.txt", 300, "2024/03/01 08:00"), folderRow("Zeta", "2023/01/01 00:00"),
                  fileRow("A.txt", 5, "2024/05/01 08:00"), folderRow(".."),
                  fileRow("c.bin", 300, "2022/01/01 08:00"), folderRow("alpha", "2025/01/01 00:00"),
                  fileRow("big", 7000, "2024/04/01 08:00")});
    return pane;
}

TEST(FilePaneTest, SortKeysPutParentAndFoldersFirstInBothOrders) {
    const FileRow five = fileRow("Five.TXT", 5);
    // The key is a "1" for files, the size padded to 20 digits, then the name in lower case.
    // Padding makes text order equal to number order, and 20 digits hold the largest 64-bit value.
    const std::string sizeKey = "1" + std::string(19, '0') + "5" + "five.txt";
    EXPECT_EQ(sortKey(five, {SortColumn::Size, true}), sizeKey);
    // In descending order the file mark becomes "0" before mirroring. Mirrored, '0' is 207 and '1'
    // is 206, so files still rank behind folders although everything after the mark is reversed.
    EXPECT_EQ(sortKey(five, {SortColumn::Size, false}), mirrored("0" + sizeKey.substr(1)));
    // Year, month, day and time in this order sort correctly as plain text.
    EXPECT_EQ(sortKey(five, {SortColumn::Modified, true}), "12024/01/01 10:00five.txt");
    // The parent's key starts with '-', which lies below the digits, and is not mirrored.
    EXPECT_EQ(sortKey(folderRow(".."), {SortColumn::Name, true}), "-..");

    struct Case {
        SortOrder order;
        const char* shown;
    };
    // The name is part of the key, so descending order reverses ties as well: b.txt comes before
    // c.bin by ascending size and after it by descending size. Folders are ordered among
    // themselves by the same rule, and ".." never moves.
    const Case cases[] = {
        {{SortColumn::Name, true}, ".. alpha Zeta A.txt b.txt big c.bin"},
        {{SortColumn::Name, false}, ".. Zeta alpha c.bin big b.txt A.txt"},
        // Equal sizes fall back to the name.
        {{SortColumn::Size, true}, ".. alpha Zeta A.txt b.txt c.bin big"},
        {{SortColumn::Size, false}, ".. Zeta alpha big c.bin b.txt A.txt"},
        {{SortColumn::Modified, true}, ".. Zeta alpha c.bin b.txt big A.txt"},
        {{SortColumn::Modified, false}, ".. alpha Zeta A.txt big b.txt c.bin"},
    };
    FilePane pane = mixedPane();
    for (const Case& c : cases) {
        pane.setSortOrder(c.order);
        EXPECT_EQ(names(pane), c.shown);
    }
}

TEST(FilePaneTest, HeaderClicksChooseColumnAndFlipOrder) {
    // A new order means name, ascending. Clicking the current column flips the direction, while
    // clicking another column starts it ascending; the arrow appears only on the sorted column.
    SortOrder order;  // "N+"
    EXPECT_EQ(headerCaption(SortColumn::Name, order), "△ Name");
    order = clickHeader(order, SortColumn::Name);
    EXPECT_EQ(order, (SortOrder{SortColumn::Name, false}));
    EXPECT_EQ(headerCaption(SortColumn::Name, order), "▽ Name");
    order = clickHeader(order, SortColumn::Size);
    EXPECT_EQ(order, (SortOrder{SortColumn::Size, true}));
    EXPECT_EQ(headerCaption(SortColumn::Name, order), "Name");
    EXPECT_EQ(headerCaption(SortColumn::Size, order), "△ Size");
    EXPECT_EQ(headerCaption(SortColumn::Modified, clickHeader(order, SortColumn::Modified)),
              "△ Modified");
}

TEST(FilePaneTest, SortingKeepsTheCursorOnItsRow) {
    FilePane pane = mixedPane();
    // The cursor is an index, so sorting has to move it: "big" is row 5 by name and row 3 by
    // descending size.
    pane.setCursor(pane.find("big"));
    pane.setSortOrder({SortColumn::Size, false});
    EXPECT_EQ(pane.cursorRow()->name, "big");
}

TEST(FilePaneTest, MarksFollowCountSizeAndCountText) {
    FilePane pane = mixedPane();
    EXPECT_EQ(pane.countText(), "> 7 File(s)/Folder(s)");
    // mark() returns whether the row changed. The parent row refuses both ways of marking.
    EXPECT_FALSE(pane.mark(pane.find(".."), Mark::Toggle));
    EXPECT_FALSE(pane.mark(pane.find(".."), Mark::Set));

    const int big = pane.find("big");
    EXPECT_TRUE(pane.mark(big, Mark::Toggle));
    EXPECT_FALSE(pane.mark(big, Mark::Set));  // already marked: nothing changes
    EXPECT_TRUE(pane.mark(pane.find("A.txt"), Mark::Set));
    EXPECT_EQ(pane.markedCount(), 2);
    // 7000 + 5 bytes; divided by 1024 this gives the 6.841 KB in the text below.
    EXPECT_EQ(pane.markedSize(), 7005u);
    EXPECT_EQ(pane.countText(), "> 7 File(s)/Folder(s)     Selected: 2 item(s) 6.841 KB");

    EXPECT_TRUE(pane.mark(big, Mark::Toggle));
    EXPECT_FALSE(pane.mark(big, Mark::Unmark));
    EXPECT_EQ(pane.markedCount(), 1);
    EXPECT_EQ(pane.markedSize(), 5u);
    EXPECT_EQ(pane.countText(), "> 7 File(s)/Folder(s)     Selected: 1 item(s) 5 Bytes");

    // Six rows can be marked and A.txt was the one marked, so five remain: two folders of size 0
    // and files of 300 + 7000 + 300 = 7600 bytes.
    pane.toggleAll();  // A.txt off, every other row but ".." on
    EXPECT_EQ(pane.markedCount(), 5);
    EXPECT_EQ(pane.markedSize(), 7600u);
    EXPECT_FALSE(pane.rows()[0].selected);
}

TEST(FilePaneTest, ShiftRangeTogglesFromTheLastClickedRow) {
    FilePane pane = mixedPane();  // .. alpha Zeta A.txt b.txt big c.bin
    pane.setLastClicked(5);
    // Row 3 is marked beforehand to show that the range toggles each row instead of setting it.
    // Rows 2 to 5, both ends included, are flipped, so A.txt goes off while Zeta, b.txt and big go
    // on. The range also works upwards from the last clicked row.
    pane.mark(3, Mark::Set);
    pane.toggleRange(2);
    std::string marked;
    for (const FileRow& r : pane.rows())
        if (r.selected) marked += r.name + " ";
    EXPECT_EQ(marked, "Zeta b.txt big ");
    EXPECT_EQ(pane.markedCount(), 3);
}

TEST(FilePaneTest, OperationRowsAreMarksElseTheCursorButNeverParent) {
    FilePane pane = mixedPane();
    pane.setCursor(0);  // ".."
    EXPECT_TRUE(pane.operationRows().empty());
    pane.setCursor(pane.find("big"));
    EXPECT_EQ(pane.operationRows(), std::vector<int>{pane.find("big")});
    // Once rows are marked, the cursor on "big" no longer counts. The result lists the marked rows
    // in display order.
    pane.mark(pane.find("alpha"), Mark::Set);
    pane.mark(pane.find("c.bin"), Mark::Set);
    EXPECT_EQ(pane.operationRows(), (std::vector<int>{pane.find("alpha"), pane.find("c.bin")}));
}

TEST(FilePaneTest, PatternsMatchWholeNamesWithoutAsciiCase) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    };
    // In "x1b2c.ab9" the pattern takes x, 1, b and 2 one by one, lets * take "c", then needs the
    // dot, two characters and a digit. "a1b2.doc" fails as its last character is no digit. A ?
    // stands for one character, not one byte, so it covers "é", and a [ that is never closed
    // matches itself.
    const Case cases[] = {
        {"Report.TXT", "*.txt", true},
        {"report.txt.bak", "*.txt", false},
        {"a1b2.doc", "[a-z][0-9]?[0-9]*.??[0-9]", false},
        {"a1b2.do3", "[a-z][0-9]?[0-9]*.??[0-9]", true},
        {"x1b2c.ab9", "[a-z][0-9]?[0-9]*.??[0-9]", true},
        {"9abc", "[a-z]*", false},
        {"Zed", "[!a-y]*", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"éa", "?a", true},
        {"ÉA", "éa", false},  // only ASCII is folded
        {"a[b", "a[b", true},
        {"", "*", true},
        {"abc", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " ~ " + c.pattern);
        EXPECT_EQ(matchesPattern(c.name, c.pattern), c.match);
    }
    FilePane pane = mixedPane();
    // markMatching() returns how many rows changed, not how many match: after the two .txt files,
    // "*" adds just the other four. Unmarking "b*" then takes off b.txt and big, which leaves 6 -
    // 2 = 4.
    EXPECT_EQ(pane.markMatching("*.T?T", true), 2);
    EXPECT_EQ(pane.markMatching("*", true), 4);  // the rest but ".."
    EXPECT_EQ(pane.markMatching("b*", false), 2);
    EXPECT_EQ(pane.markedCount(), 4);
}

TEST(FilePaneTest, TypeAheadSearchesNamesAndRestartsAfterTwoSeconds) {
    FilePane pane(kRemoteSeparator);
    pane.setRows(
        {fileRow("alpha", 1), fileRow("Report", 1), fileRow("rabbit", 1), fileRow("zero", 1)});
    // Names are searched in display order without regard to case, and rabbit stands before Report.
    EXPECT_EQ(pane.typeAhead("r", 10000), pane.find("rabbit"));
    // This key comes 1999 ms after the first, so the search text grows to "re".
    EXPECT_EQ(pane.typeAhead("E", 11999), pane.find("Report"));
    EXPECT_EQ(pane.cursorRow()->name, "Report");
    EXPECT_EQ(pane.typeAhead("x", 12500), -1);  // "rex": nothing, cursor stays
    EXPECT_EQ(pane.cursorRow()->name, "Report");
    // A pause of exactly 2000 ms is already enough to drop the old text.
    EXPECT_EQ(pane.typeAhead("z", 14500), pane.find("zero"));  // 2 s of silence: new search
    EXPECT_EQ(pane.searchText(), "z");
}

TEST(FilePaneTest, SecondTapOpensOnlyBetweenHalfASecondAndTwoSeconds) {
    struct Case {
        int secondRow;
        int64_t gapMs;
        bool opens;
    };
    // Both limits are exclusive: 500 ms is still too soon and 2000 ms is already too late. The
    // last case has a good gap but a different row, so it does not open.
    const Case cases[] = {{3, 300, false}, {3, 500, false},  {3, 1000, true},
                          {3, 1999, true}, {3, 2000, false}, {4, 1000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gapMs);
        FilePane pane(kLocalSeparator);
        EXPECT_FALSE(pane.tap(3, 5000));
        EXPECT_EQ(pane.tap(c.secondRow, 5000 + c.gapMs), c.opens);
    }
    // After an opening tap the next tap starts afresh.
    FilePane pane(kLocalSeparator);
    pane.tap(1, 1000);
    EXPECT_TRUE(pane.tap(1, 2000));
    // The gap is again 1000 ms, but the opening tap was used up and this one counts as a first
    // tap.
    EXPECT_FALSE(pane.tap(1, 3000));
    // A new listing forgets the first tap.
    pane.setRows({fileRow("a", 1)});
    // Without the new listing this would open, as it follows the tap at 3000 on the same row by
    // 1000 ms.
    EXPECT_FALSE(pane.tap(1, 4000));
}

TEST(FilePaneTest, CursorAfterListingFindsTheRememberedEntryOrItsNeighbour) {
    struct Case {
        const char* name;
        bool folder;
        const char* expected;
    };
    // The search stays within the remembered kind and ignores case. "bb" sorts between b.txt and
    // big, so big is next; nothing follows "zz", so the cursor goes back to c.bin.
    const Case cases[] = {
        {"b.txt", false, "b.txt"},                         // exact
        {"bb", false, "big"},                              // first file after it
        {"zz", false, "c.bin"},                            // none after: last file before it
        {"0", false, "A.txt"},                             // none around: first file
        {"beta", true, "Zeta"},                            // first folder after it
        {"aaa", true, "alpha"},    {"zzz", true, "Zeta"},  // last folder before it
        {"", false, ".."},                                 // nothing remembered: first row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilePane pane = mixedPane();
        pane.rememberEntry(c.name, c.folder);
        // Setting the same rows again stands for a fresh listing. rememberEntry() has to come
        // first, because setRows() places the cursor.
        pane.setRows(std::vector<FileRow>(pane.rows()));
        ASSERT_NE(pane.cursorRow(), nullptr);
        EXPECT_EQ(pane.cursorRow()->name, c.expected);
    }
    // The remembered entry serves one listing only.
    FilePane pane = mixedPane();
    pane.rememberEntry("big", false);
    pane.setRows(std::vector<FileRow>(pane.rows()));
    // The first listing used up the remembered name, so this one puts the cursor on the first row.
    pane.setRows(std::vector<FileRow>(pane.rows()));
    EXPECT_EQ(pane.cursor(), 0);
}

TEST(FilePaneTest, LocalListingShowsFoldersThenFilesOfTheTopLevel) {
    TempDir dir;
    fs::create_directories(dir.path() / "sub" / "deeper");
    testing_support::writeFile(dir.path() / "sub" / "inner.txt", "x");
    testing_support::writeFile(dir.path() / "five.bin", "12345");
    testing_support::writeFile(dir.path() / "empty", "");
    // A link to a folder is listed as a folder. The broken link and the pipe made next must not
    // appear at all, as they are neither folders nor regular files.
    fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
    fs::create_symlink(dir.path() / "missing", dir.path() / "broken");
    ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);

    FilePane pane(kLocalSeparator);
    pane.setFolder(dir.path().string());
    EXPECT_EQ(pane.folder(), dir.str());
    pane.setRows(listLocalFolder(pane.folder()));
    EXPECT_EQ(names(pane), ".. link sub empty five.bin");
    const std::regex date(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2})");
    for (const FileRow& r : pane.rows()) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(std::regex_match(r.date, date)) << r.date;
        EXPECT_EQ(r.icon, r.folder ? 0 : 1);
    }
    EXPECT_EQ(pane.rows()[pane.find("five.bin")].size, 5u);
    EXPECT_TRUE(pane.rows()[pane.find("sub")].folder);

    // A folder that cannot be read gives no rows, not even "..".
    EXPECT_TRUE(listLocalFolder((dir.path() / "nothing").string()).empty());
    const std::vector<FileRow> root = listLocalFolder("/");
    // What the root holds depends on the machine, so an empty result is accepted too; a parent row
    // at the front is not.
    EXPECT_TRUE(root.empty() || root.front().name != "..");
}

TEST(FilePaneTest, RemoteRowsDropParentOnlyInADriveRoot) {
    // Times are counted in days, with the time of day as the fraction: 45000.75 is 18:00 on
    // 2023/03/15, and 45001.5 is noon on the next day. The size of big.iso needs more than 32
    // bits.
    const std::vector<RemoteEntry> folders = {{"..", true, 0, 0}, {"Users", true, 0, 45000.75}};
    const std::vector<RemoteEntry> files = {{"big.iso", false, 5368709120u, 45001.5}};
    const std::vector<FileRow> root = remoteRows("C:\\", folders, files);
    ASSERT_EQ(root.size(), 2u);
    EXPECT_EQ(root[0].name, "Users");
    EXPECT_EQ(root[0].date, "2023/03/15 18:00");
    EXPECT_TRUE(root[0].folder);
    EXPECT_EQ(root[1].size, 5368709120u);
    EXPECT_EQ(root[1].date, "2023/03/16 12:00");
    EXPECT_FALSE(root[1].folder);
    const std::vector<FileRow> deeper = remoteRows("C:\\Users\\", folders, files);
    ASSERT_EQ(deeper.size(), 3u);
    EXPECT_EQ(deeper[0].name, "..");
    EXPECT_EQ(deeper[0].date, "");  // the peer sent no time
}

TEST(FilePaneTest, DriveListsAndTheFoldersTheyStandFor) {
    // The peer's text holds three characters per drive: letter, colon and a kind, where c and x
    // both show as CD-ROM. The fixed folders follow the drives, and the flag adds Home at the end.
    EXPECT_EQ(remoteDriveItems("A:fC:lD:cE:xN:n", false),
              (std::vector<std::string>{"[ A: ] -  Floppy", "[ C: ] - Local Disk",
                                        "[ D: ] - CD-ROM", "[ E: ] - CD-ROM", "[ N: ] - Network",
                                        "[ My Documents ]", "[ Desktop ]"}));
    EXPECT_EQ(remoteDriveItems("", true),
              (std::vector<std::string>{"[ My Documents ]", "[ Desktop ]", "[ Home ]"}));
    // C: is preferred even when another local disk comes first. Without it the first local disk is
    // taken, skipping the floppy, and without any local disk the first item.
    EXPECT_EQ(defaultRemoteDrive(remoteDriveItems("A:fD:lC:l", false)), 2);
    EXPECT_EQ(defaultRemoteDrive(remoteDriveItems("A:fD:lE:l", false)), 1);
    EXPECT_EQ(defaultRemoteDrive(remoteDriveItems("A:f", true)), 0);

    EXPECT_EQ(remoteDrivePath("[ C: ] - Local Disk"), "C:\\");
    EXPECT_EQ(remoteDrivePath("[ My Documents ]"), "My Documents\\");
    EXPECT_EQ(remoteDrivePath("[ Home ]"), "");

    TempDir home;
    // Only Desktop is created, so the list leaves out Documents. localDrivePath() further down
    // does not check this and still builds a path for it.
    fs::create_directory(home.path() / "Desktop");
    EXPECT_EQ(localDriveItems(home.path().string()),
              (std::vector<std::string>{"[ Home ]", "[ / ] - Local Disk", "[ Desktop ]"}));
    EXPECT_EQ(localDrivePath("[ Home ]", home.path().string()), home.str());
    EXPECT_EQ(localDrivePath("[ / ] - Local Disk", home.path().string()), "/");
    EXPECT_EQ(localDrivePath("[ Desktop ]", home.str()), home.str() + "Desktop/");
    EXPECT_EQ(localDrivePath("[ Documents ]", home.str()), home.str() + "Documents/");
    // A letter typed in an open drive list.
    const std::vector<std::string> drives = remoteDriveItems("C:lD:c", false);
    // The drive D: at index 1 wins over "[ Desktop ]" at index 3, because the first item with that
    // letter is taken.
    EXPECT_EQ(driveItemForLetter(drives, 'd'), 1);
    EXPECT_EQ(driveItemForLetter(drives, 'C'), 0);
    EXPECT_EQ(driveItemForLetter(drives, 'm'), 2);  // "[ My Documents ]"
    EXPECT_EQ(driveItemForLetter(drives, 'x'), -1);
    EXPECT_EQ(driveItemForLetter(drives, '1'), -1);
}

TEST(FilePaneTest, UpAndRootWithEitherSeparator) {
    using P = std::pair<std::string, std::string>;
    struct Case {
        const char* folder;
        char sep;
        // Each pair holds the new folder and the entry in it that leads back to the old one. From
        // "/home/user/docs/" going up gives "docs", while going to the root gives "home". At a
        // root, or with no folder, the path stays as it is and the name is empty.
        P up;
        P root;
    };
    const Case cases[] = {
        {"/home/user/docs/", '/', {"/home/user/", "docs"}, {"/", "home"}},
        {"/home/", '/', {"/", "home"}, {"/", "home"}},
        {"/", '/', {"/", ""}, {"/", ""}},
        {"C:\\Users\\x\\", '\\', {"C:\\Users\\", "x"}, {"C:\\", "Users"}},
        {"C:\\", '\\', {"C:\\", ""}, {"C:\\", ""}},
        {"", '\\', {"", ""}, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(parentFolder(c.folder, c.sep), c.up);
        EXPECT_EQ(rootFolder(c.folder, c.sep), c.root);
    }
}

TEST(FilePaneTest, QuestionAndHistoryTexts) {
    // A single item is named, while several are only counted. The flag sets the direction, but the
    // local path is always passed before the remote one, so the function swaps them for a copy
    // from the remote side.
    EXPECT_EQ(copyQuestion({1, "a.txt", false}, true, "/home/u/", "C:\\tmp\\"),
              "Copy   1   SELECTED item ?\n\n  file : a.txt\n\n  from LOCAL : /home/u/\n\n"
              "  to REMOTE : C:\\tmp\\");
    EXPECT_EQ(copyQuestion({3, "", false}, false, "/home/u/", "C:\\tmp\\"),
              "Copy   3   SELECTED items ?\n\n  from REMOTE : C:\\tmp\\\n\n  to LOCAL : /home/u/");
    // The last field of the selection chooses between DIRECTORY and file for a single item.
    EXPECT_EQ(deleteQuestion({1, "old", true}, false, "C:\\tmp\\"),
              "Delete   1   SELECTED item ?\n\n  DIRECTORY : old\n\n  from REMOTE : C:\\tmp\\");
    EXPECT_EQ(deleteQuestion({2, "", false}, true, "/x/"),
              "Delete   2   SELECTED items ?\n\n  from LOCAL : /x/");
    EXPECT_EQ(overwriteQuestion(false, false, "a.txt"), "Overwrite REMOTE file : a.txt?");
    EXPECT_EQ(overwriteQuestion(true, true, "pics"), "Overwrite LOCAL directory : pics?");
    EXPECT_EQ(renamePrompt(true, true), "Rename LOCAL directory...\nNew directory NAME :");
    EXPECT_EQ(newFolderPrompt(false), "New REMOTE folder NAME :");
    EXPECT_EQ(missingNameText(false), "Missing file name !");
    EXPECT_EQ(markPatternPrompt(false), "Deselect ex: [a-z][0-9]?[0-9]*.??[0-9]");
    // The last argument is the error text: empty means success and adds nothing, otherwise it is
    // appended after "Error:".
    EXPECT_EQ(renamedHistory("/x/", "a", "b", ""), " > Renamed File On Local Machine: /x/a -> b");
    EXPECT_EQ(renamedHistory("/x/", "a", "b", "Permission denied"),
              " > Renamed File On Local Machine: /x/a -> b   Error: Permission denied");
    EXPECT_EQ(deletedHistory("/x/a", ""), " > Deleted File On Local Machine: /x/a");
    EXPECT_EQ(createdHistory("/x/n", ""), " > Created Directory on Local Machine: /x/n");
}

}  // namespace
}  // namespace transfer
