// Folders as ZIP archives: a packed folder unpacks to the same tree; links are never packed,
// followed or made; an archive from a peer that names a path outside the target, holds a link,
// or exceeds the limits is refused and leaves nothing behind; a received folder is put in place
// all or nothing and never deletes or follows what the local side holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer/FileTransfer.h"
#include "core/transfer/FolderArchive.h"
#include "core/util/DateTime.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// An archive with the given entries: name -> content; a name ending in "/" is a folder.
// linkEntry adds a Unix symbolic link entry of that name pointing at "/etc/passwd".
void makeArchive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
                 const std::string& linkEntry = {}) {
    int error = 0;
    // ZIP_TRUNCATE makes the archive start empty even if a file already stands at that path.
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr);
    // libzip reads the buffers only at close: they are kept until then.
    std::deque<std::string> kept;
    // Returns the index of the new entry, which the link branch needs to set attributes, or a
    // negative value on failure.
    auto addBytes = [&](const std::string& name, const std::string& content) -> zip_int64_t {
        // A deque leaves its existing elements in place when it grows. In a vector, a reallocation
        // could move short strings, whose bytes lie inside the string object, and leave libzip
        // with stale pointers.
        const std::string& bytes = kept.emplace_back(content);
        // The last argument 0 tells libzip not to free the buffer, since the deque owns it.
        zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        return zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    };
    for (const auto& [name, content] : entries) {
        if (name.ends_with("/")) {
            ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
        } else {
            ASSERT_GE(addBytes(name, content), 0) << name;
        }
    }
    if (!linkEntry.empty()) {
        // A ZIP archive stores a symbolic link as an ordinary entry whose content is the link's
        // target; only the attributes set next make it a link.
        const zip_int64_t index = addBytes(linkEntry, "/etc/passwd");
        ASSERT_GE(index, 0);
        // With ZIP_OPSYS_UNIX the upper 16 bits of the external attributes hold the Unix mode,
        // hence the shift by 16.
        ASSERT_EQ(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                                   ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16),
                  0);
    }
    // Here libzip reads the kept buffers and writes the file, so this must come before the deque
    // goes out of scope.
    ASSERT_EQ(zip_close(za), 0);
}

// Packs a tree with nested, empty, binary and non-ASCII entries plus two links, unpacks it beside
// the source and compares the result piece by piece.
TEST(FolderArchiveTest, APackedFolderUnpacksToTheSameTreeWithoutItsLinks) {
    TempDir dir;
    const fs::path source = dir.path() / "photos";
    // An empty folder shows up in no file's path, so it survives only if the archive has an entry
    // for the folder itself.
    fs::create_directories(source / "2024" / "empty");
    testing_support::writeFile(source / "a.txt", "alpha");
    testing_support::writeFile(source / "2024" / "b.bin", std::string(100000, '\x7f'));
    testing_support::writeFile(source / "ünïcode.txt", "u");
    // Links out of the folder are not followed: their targets must not travel.
    testing_support::writeFile(dir.path() / "outside.txt", "secret");
    fs::create_symlink(dir.path() / "outside.txt", source / "link.txt");
    // This link points at the folder that holds the source, so following it would lead back into
    // the source again.
    fs::create_directory_symlink(dir.path(), source / "up");

    // The archive lies beside the source, not in it, so it cannot become part of what is being
    // packed.
    const fs::path archive = dir.path() / "!UVNCDIR-photos.zip";
    transfer::zipFolder(source.string(), archive.string(), true);
    const fs::path target = dir.path() / "unpacked";
    transfer::unzipFolder(archive.string(), target.string(), true, transfer::ExtractLimits{});

    EXPECT_EQ(testing_support::readFile(target / "a.txt"), "alpha");
    EXPECT_EQ(testing_support::readFile(target / "2024" / "b.bin"), std::string(100000, '\x7f'));
    EXPECT_EQ(testing_support::readFile(target / "ünïcode.txt"), "u");
    EXPECT_TRUE(fs::is_directory(target / "2024" / "empty"));
    // symlink_status looks at the link itself. A plain exists follows it and would report a
    // dangling link as absent, hiding a link that had been unpacked.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "link.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "up")));
}

// Each case builds one archive with makeArchive and expects unzipFolder to throw with the fitting
// reason, leaving no target folder.
TEST(FolderArchiveTest, HostileArchivesAreRefusedAndLeaveNothing) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string linkEntry;
        // Empty braces in a case mean the default limits, so the name and link cases fail for
        // their own reason and not for a tightened limit.
        transfer::ExtractLimits limits;
        // A part of the expected message, so that a refusal for some other reason fails the case.
        const char* reason;
    };
    transfer::ExtractLimits small;
    // The matching case unpacks to 4000 bytes, four times this limit; the one for maxEntries below
    // holds three entries against two.
    small.maxTotalBytes = 1000;
    transfer::ExtractLimits few;
    few.maxEntries = 2;
    const std::vector<Case> cases = {
        {"parent", {{"ok.txt", "1"}, {"../evil.txt", "x"}}, {}, {}, "unsafe name"},
        {"nested parent", {{"a/../../evil.txt", "x"}}, {}, {}, "unsafe name"},
        {"absolute", {{"/tmp/evil.txt", "x"}}, {}, {}, "unsafe name"},
        {"drive", {{"C:/evil.txt", "x"}}, {}, {}, "unsafe name"},
        {"backslash", {{"a\\..\\evil.txt", "x"}}, {}, {}, "unsafe name"},
        {"link", {{"a.txt", "1"}}, "passwd", {}, "link"},
        {"too many", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {}, few, "entries"},
        {"too large", {{"bomb.bin", std::string(4000, '\0')}}, {}, small, "bytes"},
        // About 32 KiB deflated: far more than the archive's size allows, far below the total.
        {"amplified",
         {{"zeros.bin", std::string(32 << 20, '\0')}},
         {},
         {},
         "more than 200 times the"},
    };
    // In the amplified case 32 << 20 is 33,554,432 bytes, while 200 times an archive of about 32
    // KiB is only some 6.5 million, so the ratio is what refuses it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path archive = dir.path() / "peer.zip";
        makeArchive(archive, c.entries, c.linkEntry);
        const fs::path target = dir.path() / "target";
        const std::string message = testing_support::thrownMessage([&] {
            transfer::unzipFolder(archive.string(), target.string(), true, c.limits);
        });
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        // The target must be absent even where a harmless entry comes first, as ok.txt does in the
        // parent case.
        EXPECT_FALSE(fs::exists(target));
        // Joined to the target, both "../evil.txt" and "a/../../evil.txt" would land here, one
        // level above it.
        EXPECT_FALSE(fs::exists(dir.path() / "evil.txt"));
    }
}

// The tree below folder as one text: "name=content" for files, "name/" for folders, "name->"
// for links, sorted, separated by "|".
std::string treeText(const fs::path& folder) {
    std::vector<std::string> lines;
    // By default the iterator does not descend into linked folders, so a link adds one line and
    // nothing from behind it.
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(folder).generic_string();
        // Links must be tested first: is_directory follows them, and a link to a folder would
        // otherwise be listed as "ln/".
        if (it->is_symlink()) {
            lines.push_back(name + "->");
        } else if (it->is_directory()) {
            lines.push_back(name + "/");
        } else {
            lines.push_back(name + "=" + testing_support::readFile(it->path()));
        }
    }
    // The iterator's order is unspecified; sorting makes the text comparable, with "sub/" ahead of
    // "sub/b.txt".
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += (out.empty() ? "" : "|") + line;
    return out;
}

// Each case prepares a local state, receives an archive over it, then compares the message and the
// whole resulting tree. Refused cases expect the tree they started with.
TEST(FolderArchiveTest, AReceivedFolderIsPlacedAllOrNothing) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& target, const fs::path& outside)> before;
        std::vector<std::pair<std::string, std::string>> entries;
        bool replace;
        const char* error;  // part of the message, or "" when it succeeds
        const char* after;  // treeText of the target afterwards
    };
    const auto files = [](std::vector<std::pair<std::string, std::string>> list) {
        // The list is captured by value because the returned function runs after the parameter is
        // gone.
        return [list](const fs::path& target, const fs::path&) {
            fs::create_directory(target);
            for (const auto& [name, content] : list) {
                // For a name such as "x/" parent_path gives "x", so this creates the folder
                // itself; for a file it creates the folder around it.
                fs::create_directories((target / name).parent_path());
                if (name.ends_with("/")) continue;
                testing_support::writeFile(target / name, content);
            }
        };
    };
    const std::vector<Case> cases = {
        {"a new folder",
         [](const fs::path&, const fs::path&) {},
         {{"a.txt", "1"}, {"sub/b.txt", "2"}},
         false,
         "",
         "a.txt=1|sub/|sub/b.txt=2"},
        {"an existing folder without agreement",
         files({{"old.txt", "old"}}),
         {{"a.txt", "1"}},
         false,
         "exists already",
         "old.txt=old"},
        {"an agreed merge",
         files({{"old.txt", "old"}, {"keep.txt", "keep"}, {"sub/keep2.txt", "k2"}}),
         {{"old.txt", "new"}, {"sub/new.txt", "n"}, {"fresh/f.txt", "f"}},
         true,
         "",
         "fresh/|fresh/f.txt=f|keep.txt=keep|old.txt=new|sub/|sub/keep2.txt=k2|sub/new.txt=n"},
        {"a file over a local folder",
         files({{"data/keep.txt", "keep"}}),
         {{"a.txt", "1"}, {"data", "file"}},
         true,
         "is a folder here",
         "data/|data/keep.txt=keep"},
        {"a folder over a local file",
         files({{"x", "mine"}}),
         {{"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}, {"x/y.txt", "2"}, {"z.txt", "4"}},
         true,
         "is a file here",
         "x=mine"},
        {"a local link",
         [&](const fs::path& target, const fs::path& outside) {
             fs::create_directory(target);
             fs::create_directory_symlink(outside, target / "ln");
         },
         {{"ln/f.txt", "evil"}},
         true,
         "is a link",
         "ln->"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path target = dir.path() / "proj", outside = dir.path() / "outside";
        fs::create_directory(outside);
        // Runs before the archive is received; in the first case it does nothing, so the target
        // does not exist yet.
        c.before(target, outside);
        const fs::path archive = dir.path() / "!UVNCDIR-proj";
        makeArchive(archive, c.entries);
        const std::string message = testing_support::thrownMessage([&] {
            transfer::receiveFolder(archive.string(), target.string(), true, {}, c.replace);
        });
        // An empty string is found in every message, so success has to be checked by the exact
        // text for no exception.
        if (*c.error == '\0') {
            EXPECT_EQ(message, "<no exception>");
        } else {
            EXPECT_NE(message.find(c.error), std::string::npos) << message;
        }
        // In the case of a folder over a local file, entries stand both before and after the
        // conflicting "x/y.txt". None of them may appear, so a copy that stopped halfway would be
        // noticed.
        EXPECT_EQ(treeText(target), c.after);
        // If the local link were followed, "ln/f.txt" would turn up in this folder.
        EXPECT_TRUE(fs::is_empty(outside));
        // Nothing is left beside the target but the archive itself.
        EXPECT_EQ(treeText(dir.path()).find(".lumora-unpack"), std::string::npos);
    }
}

TEST(FolderArchiveTest, SafeNamesAreSinglePlainElements) {
    // Only the whole names "." and ".." are refused, not dots within a name, and a colon after a
    // digit passes while one after a letter does not.
    for (const char* name :
         {"a.txt", "report.txt", "photos", "[ x ]", "ünï", "..a", "a..", ". hidden", ".hidden",
          "notes..txt", "1:x"}) {
        EXPECT_TRUE(transfer::isSafeName(name)) << name;
    }
    // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
    // end at "a".
    for (const std::string& name : {std::string(""), std::string("."), std::string(".."),
                                   std::string("a/b"), std::string("a\\b"), std::string("C:"),
                                   std::string("c:x"), std::string("c:evil"), std::string("a\0b", 3),
                                   std::string("tab\there")}) {
        EXPECT_FALSE(transfer::isSafeName(name)) << name;
    }
}

// Units step by 1024 and the second argument caps the decimals, with trailing zeros dropped:
// 1234567 / 1048576 gives 1.177, and 2048 gives "2 KB" rather than "2.0 KB".
TEST(FileTransferTextsTest, SizesSpeedsAndShortNames) {
    EXPECT_EQ(transfer::sizeText(800, 1), "800 Bytes");
    EXPECT_EQ(transfer::sizeText(1536, 1), "1.5 KB");
    EXPECT_EQ(transfer::sizeText(2048, 1), "2 KB");
    EXPECT_EQ(transfer::sizeText(1234567, 3), "1.177 MB");
    EXPECT_EQ(transfer::sizeText(5368709120ULL, 3), "5 GB");
    const std::string longName(100, 'a');
    const std::string shortName = transfer::shortenFileName(longName + "z", 80);
    // The 101 characters become 37 from the front, the 5 of " ... " and 37 from the end, 79 in all
    // and so within the limit of 80.
    EXPECT_EQ(shortName.size(), 79u);
    EXPECT_EQ(shortName.substr(37, 5), " ... ");
    EXPECT_TRUE(shortName.ends_with("z"));
    EXPECT_EQ(transfer::shortenFileName("short", 80), "short");
}

TEST(FileTransferTextsTest, ListingTimesFromWindowsFileTimesAndUnixSeconds) {
    // 2024-03-07 14:05:00 UTC as a Windows file time (100 ns since 1601) and as Unix seconds.
    const uint64_t unixSeconds = 1709820300;
    // 11644473600 is the number of seconds from 1601 to 1970; the factor turns seconds into 100 ns
    // steps.
    const uint64_t fileTime = (unixSeconds + 11644473600ULL) * 10000000ULL;
    // The low 32 bits go first and the high 32 bits second; Unix seconds are passed with a high
    // half of 0.
    const double fromFileTime = transfer::listingTime(static_cast<uint32_t>(fileTime),
                                                      static_cast<uint32_t>(fileTime >> 32));
    const double fromUnix = transfer::listingTime(static_cast<uint32_t>(unixSeconds), 0);
    const double utc = 45358.0 + (14 * 60 + 5) / 1440.0;  // 2024-03-07 14:05 in days
    // The file time comes back shifted by the offset from utcOffsetHours, which is not given the
    // date. The tolerance of 1e-6 days is just under a tenth of a second.
    EXPECT_NEAR(fromFileTime - utc, util::utcOffsetHours() / 24.0, 1e-6);
    // Unix seconds go through the time-zone rules: within a day of UTC either way.
    EXPECT_LT(std::abs(fromUnix - utc), 1.0);
}

}  // namespace
