/*
 * Holds the rows of one folder pane with their sort order, cursor, marks and type-ahead text, and
 * supplies the rows, paths and message texts used around it. listLocalFolder and remoteRows build
 * FileRow lists in the form that FilePane::setRows takes over, sorts by sortKey and places the
 * cursor in. An entry the cursor should return to must be remembered before setRows, which uses it
 * once and forgets it. Row numbers are positions in the sorted list, so they lose their meaning
 * when the rows are sorted again or replaced. The marked count and size are running tallies that
 * mark() keeps in step with the rows.
 */
#include "core/transfer/FilePane.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/util/DateTime.h"
#include "core/util/Strings.h"

namespace transfer {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCountSuffix = " File(s)/Folder(s)";
// Shared by typeAhead and searching: a pause of exactly 2000 ms already counts as expired in both.
constexpr int64_t kSearchClearMs = 2000;
constexpr int64_t kTapMinMs = 500;
constexpr int64_t kTapMaxMs = 2000;

// Every field is zero-padded, giving a fixed width such as "2024/03/09 07:05". sortKey relies on
// this: comparing two such texts as strings also orders them by time.
std::string formatRowDate(int year, int month, int day, int hour, int minute) {
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%04d/%02d/%02d %02d:%02d", year, month, day, hour,
                  minute);
    return buffer;
}

// Last write time in local time, or an empty text when it cannot be read or converted. The
// error_code overload keeps an entry that vanishes during the listing from throwing.
std::string fileDate(const fs::path& path) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(path, ec);
    if (ec) return {};
    const auto sys = std::chrono::file_clock::to_sys(t);
    // to_time_t takes only system_clock's own time point, and file times may be finer than that,
    // hence the cast.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return {};
    return formatRowDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                         local.tm_min);
}

// The text between "[ " and " ]" of a drive item.
std::string bracketText(const std::string& item) {
    const size_t open = item.find("[ ");
    const size_t close = item.find(" ]");
    // An item without a complete bracket pair is returned whole, so a plain path passes through
    // unchanged. The last test covers "[ ]", where " ]" is found at 1, inside the opening "[ ",
    // and the length below would wrap around.
    if (open == std::string::npos || close == std::string::npos || close < open + 2) return item;
    return item.substr(open + 2, close - open - 2);
}

// True for three characters of the form letter, colon, separator; the first character itself is
// not checked.
bool isDriveRoot(const std::string& folder, char separator) {
    return folder.size() == 3 && folder[1] == ':' && folder[2] == separator;
}

// Length in bytes of the character that starts with this byte, e.g. 0xC3 gives 2. A continuation
// or invalid byte counts as 1, so loops stepping by this value always move forward.
size_t utf8SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

std::string summaryHead(const char* verb, const ItemSummary& items) {
    return std::string(verb) + "   " + std::to_string(items.count) + "   SELECTED item" +
           (items.count > 1 ? "s" : "") + " ?";
}

std::string withError(std::string line, const std::string& error) {
    if (!error.empty()) line += "   Error: " + error;
    return line;
}

}  // namespace

// --- Sorting ---------------------------------------------------------------------------------

std::string sortKey(const FileRow& row, SortOrder order) {
    // The key is compared as plain text, so its parts go from most to least significant: kind of
    // row, then size or date if sorted by it, then the lower-case name. The kind digit keeps the
    // parent row first, then folders, then files, in both directions. Descending needs other
    // digits because the key is inverted at the end: "2", "1", "0" come out in the same order as
    // "-", "0", "1" do ascending.
    std::string key;
    if (row.isParent())
        key = order.ascending ? "-" : "2";
    else if (row.folder)
        key = order.ascending ? "0" : "1";
    else
        key = order.ascending ? "1" : "0";
    // Numbers only sort correctly as text when equally long, so the size is padded to 20 digits,
    // enough for any 64-bit value. Unpadded, "1500" would come before "90".
    if (order.column == SortColumn::Size) {
        const std::string digits = std::to_string(row.size);
        key += std::string(20 - std::min<size_t>(20, digits.size()), '0') + digits;
    } else if (order.column == SortColumn::Modified) {
        key += row.date;
    }
    key += util::toLower(row.name);
    // Inverting each byte reverses the comparison, so sortRows can use one ascending sort for both
    // directions. std::string compares its characters as unsigned, which makes this work for bytes
    // above 127 too.
    if (!order.ascending)
        for (char& c : key) c = static_cast<char>(255 - static_cast<unsigned char>(c));
    return key;
}

// Clicking the column already sorted by flips the direction; any other column starts ascending.
SortOrder clickHeader(SortOrder current, SortColumn clicked) {
    if (clicked != current.column) return {clicked, true};
    return {clicked, !current.ascending};
}

std::string headerCaption(SortColumn column, SortOrder order) {
    const char* text = column == SortColumn::Name   ? "Name"
                       : column == SortColumn::Size ? "Size"
                                                    : "Modified";
    if (column != order.column) return text;
    return std::string(order.ascending ? "△ " : "▽ ") + text;
}

// --- FilePane ----------------------------------------------------------------------------------

void FilePane::setFolder(const std::string& folder) {
    // The stored folder ends with the separator unless it is empty, so an entry's name can be
    // appended directly.
    m_folder = withSeparator(folder, m_separator);
}

// Drops everything that refers to the present rows. The folder, the sort order and the remembered
// entry stay, and setRows depends on that: it clears first and uses the remembered entry
// afterwards.
void FilePane::clear() {
    m_rows.clear();
    m_cursor = 0;
    m_lastClicked = 0;
    m_markedCount = 0;
    m_markedSize = 0;
    m_search.clear();
    m_tapRow = -1;
    m_tapMs = 0;
}

void FilePane::setRows(std::vector<FileRow> rows) {
    clear();
    m_rows = std::move(rows);
    // Rows may arrive already marked, so the tallies start from them rather than from zero; mark()
    // only adds or subtracts changes.
    for (const FileRow& row : m_rows) {
        if (row.selected) {
            ++m_markedCount;
            m_markedSize += row.size;
        }
    }
    // Sorting has to come before the cursor is placed, since cursorForRemembered returns a
    // position and looks for neighbours in sorted order.
    sortRows();
    m_cursor = cursorForRemembered();
    m_remembered.reset();
}

int FilePane::find(const std::string& name) const {
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i].name == name) return static_cast<int>(i);
    return -1;
}

// Builds each key once instead of in every comparison. Rows with equal keys keep their earlier
// relative order. The rows are moved out and back, so pointers and row numbers taken before the
// call no longer fit.
void FilePane::sortRows() {
    std::vector<std::pair<std::string, FileRow>> keyed;
    keyed.reserve(m_rows.size());
    // std::move is only a cast here; the row is moved from when the pair is built, after sortKey
    // has read it.
    for (FileRow& row : m_rows) keyed.emplace_back(sortKey(row, m_order), std::move(row));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    m_rows.clear();
    for (auto& [key, row] : keyed) m_rows.push_back(std::move(row));
}

void FilePane::setSortOrder(SortOrder order) {
    const FileRow* current = cursorRow();
    // The name is copied because sortRows moves the row that current points to. Afterwards current
    // only tells whether there was a cursor row at all.
    const std::string name = current ? current->name : std::string();
    m_order = order;
    sortRows();
    if (current) m_cursor = std::max(0, find(name));
}

void FilePane::setCursor(int row) {
    // std::clamp requires its lower bound not to exceed the upper one, and an empty list would
    // make the upper bound -1.
    if (m_rows.empty()) {
        m_cursor = 0;
        return;
    }
    m_cursor = std::clamp(row, 0, rowCount() - 1);
}

// Null for an empty list, where m_cursor is 0 but no row 0 exists; callers must test for it.
const FileRow* FilePane::cursorRow() const {
    if (m_cursor < 0 || m_cursor >= rowCount()) return nullptr;
    return &m_rows[static_cast<size_t>(m_cursor)];
}

void FilePane::rememberEntry(const std::string& name, bool folder) {
    m_remembered = std::make_pair(name, folder);
}

// With no cursor row, an entry remembered earlier is left in place.
void FilePane::rememberCursor() {
    if (const FileRow* row = cursorRow()) rememberEntry(row->name, row->folder);
}

// Picks the row for the remembered entry or, when it is gone, the nearest one of the same kind.
// With rows "..", "src", "a.txt", "c.txt" in ascending order and a remembered file "b.txt", the
// first loop stops at "c.txt" and returns 3. Were "c.txt" missing as well, the second loop would
// return 2 for "a.txt". Nothing remembered, or an empty name, gives 0.
int FilePane::cursorForRemembered() const {
    if (!m_remembered || m_remembered->first.empty()) return 0;
    const auto& [name, folder] = *m_remembered;
    if (const int exact = find(name); exact >= 0) return exact;
    const std::string lowered = util::toLower(name);
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].folder == folder && util::toLower(m_rows[i].name) > lowered)
            return i >= 1 ? static_cast<int>(i) : 0;
    }
    for (size_t i = m_rows.size(); i-- > 0;) {
        if (m_rows[i].folder == folder && util::toLower(m_rows[i].name) < lowered) {
            if (i > 0) return static_cast<int>(i);
            break;
        }
    }
    // Reached for a file when no other file sorts before or after it, for instance when the only
    // file differs from it in case alone. The first row after the folders is taken if there is
    // one.
    if (!folder) {
        int lastFolder = -1;
        for (size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].folder) lastFolder = static_cast<int>(i);
        if (lastFolder + 1 < rowCount()) return lastFolder + 1;
    }
    return 0;
}

// Returns true only when the row's mark really changed. The tallies are touched only then, so
// setting a mark twice does not count it twice. The parent row can never be marked here, which
// keeps it out of toggleAll, markMatching and toggleRange as well.
bool FilePane::mark(int row, Mark how) {
    if (row < 0 || row >= rowCount()) return false;
    FileRow& r = m_rows[static_cast<size_t>(row)];
    if (r.isParent()) return false;
    const bool wanted = how == Mark::Toggle ? !r.selected : how == Mark::Set;
    if (wanted == r.selected) return false;
    r.selected = wanted;
    if (wanted) {
        ++m_markedCount;
        m_markedSize += r.size;
    } else {
        --m_markedCount;
        m_markedSize -= r.size;
    }
    return true;
}

void FilePane::toggleAll() {
    for (int i = 0; i < rowCount(); ++i) mark(i, Mark::Toggle);
}

// Counts the rows whose mark changed, not those that matched: a matching row already in the wanted
// state adds nothing.
int FilePane::markMatching(const std::string& pattern, bool set) {
    int changed = 0;
    for (int i = 0; i < rowCount(); ++i)
        if (matchesPattern(m_rows[static_cast<size_t>(i)].name, pattern) &&
            mark(i, set ? Mark::Set : Mark::Unmark))
            ++changed;
    return changed;
}

// Toggles both ends too: with m_lastClicked at 5 and row 2, rows 2 to 5 are toggled, including 5.
// The clamping keeps a position beyond the list from reaching outside it.
void FilePane::toggleRange(int row) {
    if (m_rows.empty()) return;
    const int last = std::clamp(m_lastClicked, 0, rowCount() - 1);
    const int end = std::clamp(row, 0, rowCount() - 1);
    for (int i = std::min(last, end); i <= std::max(last, end); ++i) mark(i, Mark::Toggle);
}

std::string FilePane::countText() const {
    std::string text = "> " + std::to_string(m_rows.size()) + kCountSuffix;
    if (m_markedCount > 0)
        text += "     Selected: " + std::to_string(m_markedCount) + " item(s) " +
                sizeText(m_markedSize, 3);
    return text;
}

// The marked rows in list order or, if none are marked, the cursor row alone. The result is empty
// when the cursor is on the parent row or the list is empty, so callers must expect that.
std::vector<int> FilePane::operationRows() const {
    std::vector<int> result;
    for (int i = 0; i < rowCount(); ++i) {
        const FileRow& r = m_rows[static_cast<size_t>(i)];
        if (r.selected && !r.isParent()) result.push_back(i);
    }
    if (result.empty())
        if (const FileRow* r = cursorRow(); r && !r->isParent()) result.push_back(m_cursor);
    return result;
}

// Adds to the text typed so far and moves the cursor to the first row, counted from the top, whose
// name starts with it, ignoring case. Typing "d" and then "o" within two seconds searches for
// "do". A miss returns -1 and leaves the cursor alone, but the character stays in the text, so
// further typing also misses until a pause clears it.
int FilePane::typeAhead(const std::string& character, int64_t nowMs) {
    if (nowMs - m_lastTypedMs >= kSearchClearMs) m_search.clear();
    m_lastTypedMs = nowMs;
    m_search += character;
    const std::string wanted = util::toLower(m_search);
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (util::startsWith(util::toLower(m_rows[i].name), wanted)) {
            m_cursor = static_cast<int>(i);
            return m_cursor;
        }
    }
    return -1;
}

bool FilePane::searching(int64_t nowMs) const {
    return !m_search.empty() && nowMs - m_lastTypedMs < kSearchClearMs;
}

// A row opens on a second tap more than 500 and less than 2000 ms after the previous one. Taps at
// 1000, 1300 and 1900 open on the third: 300 ms is too short, but that tap becomes the new start
// and 600 ms fits. After opening, m_tapMs is 0, meaning no earlier tap, so the next tap cannot
// open again at once.
bool FilePane::tap(int row, int64_t nowMs) {
    const bool opens = row == m_tapRow && m_tapMs > 0 && nowMs - m_tapMs > kTapMinMs &&
                       nowMs - m_tapMs < kTapMaxMs;
    m_tapRow = row;
    m_tapMs = opens ? 0 : nowMs;
    return opens;
}

// --- Rows from the file system and from a listing ----------------------------------------------

std::string rowDate(double dateTime) {
    // Zero stands for no date and gives an empty text instead of a formatted one.
    if (dateTime == 0) return {};
    const util::DateTimeParts p = util::decodeDateTime(dateTime);
    return formatRowDate(p.year, p.month, p.day, p.hour, p.minute);
}

// Folders come first, then files, each in the order the system returns them; setRows does the real
// sorting. A path that is not a folder gives no rows. One that is a folder but cannot be read
// still gives its ".." row, as that is added before reading starts.
std::vector<FileRow> listLocalFolder(const std::string& folder) {
    const std::string dir = withSeparator(folder, kLocalSeparator);
    std::vector<FileRow> rows;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return rows;
    if (dir != "/" && !isDriveRoot(dir, kLocalSeparator))
        rows.push_back({0, "..", 0, fileDate(dir), true, false});
    std::vector<FileRow> files;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // A read error in mid-listing ends the loop and keeps the rows gathered so far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code typeError;
        // The type of what a link points to; broken links, sockets, pipes and devices stay out.
        const fs::file_status status = entry.status(typeError);
        if (typeError) continue;
        const std::string name = entry.path().filename().string();
        if (fs::is_directory(status)) {
            rows.push_back({0, name, 0, fileDate(entry.path()), true, false});
        } else if (fs::is_regular_file(status)) {
            std::error_code sizeError;
            const uintmax_t size = fs::file_size(entry.path(), sizeError);
            // A file whose size cannot be read is still listed, with size 0.
            files.push_back({1, name, sizeError ? 0 : size, fileDate(entry.path()), false, false});
        }
    }
    rows.insert(rows.end(), files.begin(), files.end());
    return rows;
}

std::vector<FileRow> remoteRows(const std::string& folder, const std::vector<RemoteEntry>& folders,
                                const std::vector<RemoteEntry>& files) {
    // A drive root is recognised by its length alone: two characters for the drive plus the
    // separator, as remoteDrivePath builds it. Its ".." entry is dropped because nothing lies
    // above it.
    const bool driveRoot = folder.size() == 3;
    std::vector<FileRow> rows;
    for (const RemoteEntry& e : folders) {
        if (driveRoot && e.name == "..") continue;
        rows.push_back({0, e.name, 0, rowDate(e.modified), true, false});
    }
    for (const RemoteEntry& e : files)
        rows.push_back({1, e.name, e.size, rowDate(e.modified), false, false});
    return rows;
}

// --- Patterns ---------------------------------------------------------------------------

namespace {

// Matches the set starting after "[" at p against character c; sets end to after "]".
bool matchSet(const std::string& p, size_t& i, const std::string& c, bool& ok) {
    // Works on a copy of the position: i and ok are written only when the closing bracket is
    // found, so that after a false result matchFrom can treat the "[" as an ordinary character.
    size_t j = i;
    bool negate = false;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        negate = true;
        ++j;
    }
    bool found = false;
    bool first = true;
    // A "]" directly after the opening, or after the negation sign, belongs to the set instead of
    // closing it.
    while (j < p.size() && (p[j] != ']' || first)) {
        first = false;
        const size_t len = utf8SequenceLength(static_cast<unsigned char>(p[j]));
        const std::string low = p.substr(j, len);
        j += len;
        std::string high = low;
        // A "-" forms a range only if something other than "]" follows, so in "[a-]" it is an
        // ordinary member.
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
            const size_t len2 = utf8SequenceLength(static_cast<unsigned char>(p[j + 1]));
            high = p.substr(j + 1, len2);
            j += 1 + len2;
        }
        // Comparing UTF-8 strings byte by byte gives code point order, so ranges work for
        // characters of several bytes too.
        if (c >= low && c <= high) found = true;
    }
    if (j >= p.size()) return false;  // no closing bracket: not a set
    i = j + 1;
    // Negation flips the result: "[!0-9]" against "7" finds a member, so ok becomes false.
    ok = found != negate;
    return true;
}

// Matches name from byte n against pattern p from byte i, one whole UTF-8 character at a time.
// Both must be used up together for a match.
bool matchFrom(const std::string& name, size_t n, const std::string& p, size_t i) {
    while (i < p.size()) {
        if (p[i] == '*') {
            while (i < p.size() && p[i] == '*') ++i;
            if (i == p.size()) return true;
            // Lets the star take no character, then one more each time, and matches the rest of
            // the pattern by recursion. The end of the name is tried too, since the rest may match
            // nothing; the step of 1 there only ends the loop.
            for (size_t k = n; k <= name.size();
                 k += k < name.size() ? utf8SequenceLength(static_cast<unsigned char>(name[k])) : 1)
                if (matchFrom(name, k, p, i)) return true;
            return false;
        }
        if (n >= name.size()) return false;
        const size_t len = utf8SequenceLength(static_cast<unsigned char>(name[n]));
        const std::string c = name.substr(n, len);
        if (p[i] == '?') {
            ++i;
        } else if (p[i] == '[') {
            size_t j = i + 1;
            bool ok = false;
            if (matchSet(p, j, c, ok)) {
                if (!ok) return false;
                i = j;
            } else {
                // Without a closing bracket the "[" stands for itself: the pattern "a[1" matches
                // the name "a[1".
                if (c != "[") return false;
                ++i;
            }
        } else {
            const size_t plen = utf8SequenceLength(static_cast<unsigned char>(p[i]));
            if (p.compare(i, plen, c) != 0) return false;
            i += plen;
        }
        n += len;
    }
    return n == name.size();
}

}  // namespace

// Ignores case and needs the whole name to match. A dot has no special role, so "*.*" does not
// match "Makefile".
bool matchesPattern(const std::string& name, const std::string& pattern) {
    return matchFrom(util::toLower(name), 0, util::toLower(pattern), 0);
}

// --- Drive lists and paths ---------------------------------------------------------------------

std::vector<std::string> localDriveItems(const std::string& home) {
    std::vector<std::string> items = {"[ Home ]", "[ / ] - Local Disk"};
    for (const char* special : {"Documents", "Desktop", "Downloads"}) {
        std::error_code ec;
        if (fs::is_directory(fs::path(home) / special, ec))
            items.push_back(std::string("[ ") + special + " ]");
    }
    return items;
}

// Turns an item of localDriveItems into a folder ending in the separator. "[ / ] - Local Disk"
// gives "/", and the text after the bracket is ignored. Text that is no known name is taken as a
// path.
std::string localDrivePath(const std::string& item, const std::string& home) {
    const std::string text = bracketText(item);
    const std::string base = withSeparator(home, kLocalSeparator);
    if (text == "Home") return base;
    if (text == "My Documents" || text == "Documents") return base + "Documents/";
    if (text == "Desktop" || text == "Downloads") return base + text + "/";
    return withSeparator(text, kLocalSeparator);
}

// Each drive takes three characters, two for its name and one for its type: "C:lD:c" gives "[ C: ]
// - Local Disk" and "[ D: ] - CD-ROM". An incomplete group at the end is ignored.
// defaultRemoteDrive looks for the words "Local Disk" at the end of an item, so the two must
// change together.
std::vector<std::string> remoteDriveItems(const std::string& drives, bool desktopUnix) {
    std::vector<std::string> items;
    std::string typeName;
    for (size_t i = 0; i + 3 <= drives.size(); i += 3) {
        switch (drives[i + 2]) {
            case 'f':
                typeName = " Floppy";
                break;
            case 'l':
                typeName = "Local Disk";
                break;
            case 'c':
                typeName = "CD-ROM";
                break;
            case 'n':
                typeName = "Network";
                break;
            default:
                break;  // an unknown type repeats the previous name
        }
        items.push_back("[ " + drives.substr(i, 2) + " ] - " + typeName);
    }
    items.emplace_back("[ My Documents ]");
    items.emplace_back("[ Desktop ]");
    if (desktopUnix) items.emplace_back("[ Home ]");
    return items;
}

// Prefers a local disk C:, then the first local disk, then item 0. The last also covers lists with
// no local disk, so the result is never negative.
int defaultRemoteDrive(const std::vector<std::string>& items) {
    int firstLocal = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!util::endsWith(items[i], "Local Disk")) continue;
        if (util::startsWith(items[i], "[ C:")) return static_cast<int>(i);
        if (firstLocal < 0) firstLocal = static_cast<int>(i);
    }
    return firstLocal >= 0 ? firstLocal : 0;
}

int driveItemForLetter(const std::vector<std::string>& items, char letter) {
    const bool isLetter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
    if (!isLetter) return -1;
    // Clearing bit 0x20 turns an ASCII lower-case letter into upper case: 'c' (0x63) becomes 'C'
    // (0x43). It only holds for letters, hence the test above.
    const char upper = static_cast<char>(letter & ~0x20);
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        if (item.size() >= 3 && item.starts_with("[ ") && (item[2] & ~0x20) == upper) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::string remoteDrivePath(const std::string& item) {
    const std::string text = bracketText(item);
    // Home is expressed as an empty path; the other items become their bracket text plus the
    // separator, so "[ My Documents ]" is passed on by that name.
    if (text == "Home") return {};
    return withSeparator(text, kRemoteSeparator);
}

std::string withSeparator(const std::string& path, char separator) {
    // An empty path stays empty; adding a separator would turn it into the root folder.
    if (path.empty() || path.back() == separator) return path;
    return path + separator;
}

// Splits a folder into its parent and its own name: "/home/user/" gives "/home/" and "user". A
// root has nothing above it and comes back unchanged with an empty name.
std::pair<std::string, std::string> parentFolder(const std::string& folder, char separator) {
    std::string path = folder;
    // Without removing the final separator, the search below would find that one and return an
    // empty name.
    if (!path.empty() && path.back() == separator) path.pop_back();
    const size_t cut = path.rfind(separator);
    if (cut == std::string::npos) return {folder, {}};
    return {path.substr(0, cut + 1), path.substr(cut + 1)};
}

// Returns the root and the first folder below it: "/home/user/" gives "/" and "home". For the root
// itself the second part is empty.
std::pair<std::string, std::string> rootFolder(const std::string& folder, char separator) {
    const size_t first = folder.find(separator);
    if (first == std::string::npos) return {folder, {}};
    const std::string root = folder.substr(0, first + 1);
    const size_t next = folder.find(separator, first + 1);
    const std::string below =
        folder.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1);
    return {root, below};
}

// --- Texts of the operations -------------------------------------------------------------------

std::string copyQuestion(const ItemSummary& items, bool fromLocal, const std::string& localFolder,
                         const std::string& remoteFolder) {
    std::string text = summaryHead("Copy", items);
    // items.name and items.folder are used only for a single item; for several, the count has to
    // do.
    if (items.count == 1)
        text += std::string("\n\n  ") + (items.folder ? "directory" : "file") + " : " + items.name;
    if (fromLocal)
        text += "\n\n  from LOCAL : " + localFolder + "\n\n  to REMOTE : " + remoteFolder;
    else
        text += "\n\n  from REMOTE : " + remoteFolder + "\n\n  to LOCAL : " + localFolder;
    return text;
}

std::string deleteQuestion(const ItemSummary& items, bool local, const std::string& folder) {
    std::string text = summaryHead("Delete", items);
    if (items.count == 1)
        text += std::string("\n\n  ") + (items.folder ? "DIRECTORY : " : "FILE : ") + items.name;
    text += std::string("\n\n  from ") + (local ? "LOCAL" : "REMOTE") + " : " + folder;
    return text;
}

std::string overwriteQuestion(bool targetLocal, bool folder, const std::string& name) {
    return std::string("Overwrite ") + (targetLocal ? "LOCAL " : "REMOTE ") +
           (folder ? "directory" : "file") + " : " + name + "?";
}

std::string newFolderPrompt(bool local) {
    return local ? "New LOCAL folder NAME :" : "New REMOTE folder NAME :";
}

std::string renamePrompt(bool local, bool folder) {
    const std::string kind = folder ? "directory" : "file";
    return std::string("Rename ") + (local ? "LOCAL " : "REMOTE ") + kind + "...\nNew " + kind +
           " NAME :";
}

std::string missingNameText(bool folder) {
    return std::string("Missing ") + (folder ? "directory" : "file") + " name !";
}

std::string missingFolderNameText() { return "Missing folder name !"; }

std::string markPatternPrompt(bool set) {
    // The sample uses the syntax of matchesPattern; it matches "a1x2.tx3", for instance, with the
    // star standing for nothing.
    return std::string(set ? "Select" : "Deselect") + " ex: [a-z][0-9]?[0-9]*.??[0-9]";
}

std::string deletedHistory(const std::string& path, const std::string& error) {
    return withError(" > Deleted File On Local Machine: " + path, error);
}

std::string createdHistory(const std::string& path, const std::string& error) {
    return withError(" > Created Directory on Local Machine: " + path, error);
}

std::string renamedHistory(const std::string& folder, const std::string& oldName,
                           const std::string& newName, const std::string& error) {
    // The folder and the old name are joined directly, so the folder must already end with its
    // separator.
    return withError(" > Renamed File On Local Machine: " + folder + oldName + " -> " + newName,
                     error);
}

}  // namespace transfer
