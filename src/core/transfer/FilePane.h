// One pane of the file-transfer window without its widgets: the rows of a local or remote
// folder in display order, their sort order, the user's marks with their count and size, the
// cursor to restore after a listing, type-ahead search and tap detection. The free routines
// build rows from the local file system or a remote listing, the drive lists, the path rules
// for both separators and every question and history text of the window's operations.
// Not thread-safe: used only by the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer/FileTransfer.h"

namespace transfer {

inline constexpr char kLocalSeparator = '/';
inline constexpr char kRemoteSeparator = '\\';

// One row of a pane.
struct FileRow {
    int icon = 1;         // 0 folder, 1 file
    std::string name;     // bare name, UTF-8
    uint64_t size = 0;    // 0 for folders
    std::string date;     // "yyyy/mm/dd hh:nn", empty when unknown
    bool folder = false;  // also true for ".."
    bool selected = false;
    bool isParent() const { return name == ".."; }
};

enum class SortColumn { Name, Size, Modified };

struct SortOrder {
    SortColumn column = SortColumn::Name;
    bool ascending = true;
    bool operator==(const SortOrder&) const = default;
};

// Text key a row is sorted by: prefix ("-" parent, "0" folder, "1" file; "2", "1", "0" when
// descending), the column part (size as 20 digits, or the date) and the lower-cased name;
// descending keys have every byte c replaced by 255 - c, so ".." and folders stay on top.
std::string sortKey(const FileRow& row, SortOrder order);
// A header click: a new column sorts ascending, the same column flips its order.
SortOrder clickHeader(SortOrder current, SortColumn clicked);
// The header text of column: "Name", "Size", "Modified", with "△ " or "▽ " in front when the
// pane is sorted by it.
std::string headerCaption(SortColumn column, SortOrder order);

// How a row's mark changes.
enum class Mark { Unmark, Set, Toggle };

class FilePane {
public:
    // separator is kLocalSeparator or kRemoteSeparator.
    explicit FilePane(char separator) : m_separator(separator) {}

    char separator() const { return m_separator; }
    // The folder shown, always ending with the separator (or empty for a remote home).
    const std::string& folder() const { return m_folder; }
    void setFolder(const std::string& folder);

    // --- Rows -----------------------------------------------------------------------------
    // No rows, no marks, no search text, no tap.
    void clear();
    // New rows of the shown folder: sorted, then the cursor is put by the remembered entry
    // (see rememberEntry), which is then forgotten.
    void setRows(std::vector<FileRow> rows);
    const std::vector<FileRow>& rows() const { return m_rows; }
    int rowCount() const { return static_cast<int>(m_rows.size()); }
    // Index of the row with exactly this name, or -1.
    int find(const std::string& name) const;
    bool contains(const std::string& name) const { return find(name) >= 0; }

    // --- Sorting --------------------------------------------------------------------------
    SortOrder sortOrder() const { return m_order; }
    // Sorts again; the cursor stays on its row.
    void setSortOrder(SortOrder order);

    // --- Cursor ---------------------------------------------------------------------------
    int cursor() const { return m_cursor; }
    void setCursor(int row);
    const FileRow* cursorRow() const;
    // The entry to put the cursor on after the next listing: that name, else the nearest
    // name of the same kind around it, else (for a file) the first file.
    void rememberEntry(const std::string& name, bool folder);
    // The cursor row's name is remembered for the next listing (a refresh).
    void rememberCursor();

    // --- Marks ----------------------------------------------------------------------------
    // Changes the mark of row (never of ".."); the count and size follow. False when nothing
    // changed.
    bool mark(int row, Mark how);
    // Toggles every row (the "*" key).
    void toggleAll();
    // Marks (or unmarks) every row whose name matches pattern (see matchesPattern); returns
    // how many rows changed.
    int markMatching(const std::string& pattern, bool set);
    // Toggles every row from the last clicked row to row (a Shift click).
    void toggleRange(int row);
    int lastClicked() const { return m_lastClicked; }
    void setLastClicked(int row) { m_lastClicked = row; }
    int markedCount() const { return m_markedCount; }
    uint64_t markedSize() const { return m_markedSize; }
    // "> N File(s)/Folder(s)", plus "     Selected: n item(s) <size>" while rows are marked.
    std::string countText() const;
    // The rows an operation works on: the marked rows (".." never), else the cursor row
    // unless it is "..". Indices in display order.
    std::vector<int> operationRows() const;

    // --- Type-ahead and taps ------------------------------------------------------------------
    // Adds a typed character (UTF-8) to the search text - which starts afresh when nowMs is
    // 2 s or more after the last one - and returns the first row whose name begins with the
    // text (ASCII letters without case), or -1. The cursor moves there.
    int typeAhead(const std::string& character, int64_t nowMs);
    const std::string& searchText() const { return m_search; }
    // A search is being typed: the last character came less than 2 s before nowMs.
    bool searching(int64_t nowMs) const;
    // A tap (touch release) on row at nowMs; true when it opens the row: the second tap on
    // the same row, more than 500 ms and less than 2000 ms after the first.
    bool tap(int row, int64_t nowMs);

private:
    void sortRows();
    int cursorForRemembered() const;

    char m_separator;
    std::string m_folder;
    std::vector<FileRow> m_rows;
    SortOrder m_order;
    int m_cursor = 0;
    int m_lastClicked = 0;
    int m_markedCount = 0;
    uint64_t m_markedSize = 0;
    std::optional<std::pair<std::string, bool>> m_remembered;  // name, folder
    std::string m_search;
    int64_t m_lastTypedMs = 0;
    int m_tapRow = -1;
    int64_t m_tapMs = 0;
};

// --- Rows from the file system and from a listing --------------------------------------------

// "yyyy/mm/dd hh:nn" of a date-time (days since 1899-12-30); empty for 0.
std::string rowDate(double dateTime);
// The rows of a local folder (ending with "/"): ".." first unless the folder is "/" or a
// drive root, then its folders and files (top level; entries that are neither, or that
// cannot be read, are left out). A missing folder gives no rows.
std::vector<FileRow> listLocalFolder(const std::string& folder);
// The rows of a remote listing of folder; in a drive root ("C:\") the peer's ".." is dropped.
std::vector<FileRow> remoteRows(const std::string& folder, const std::vector<RemoteEntry>& folders,
                                const std::vector<RemoteEntry>& files);

// --- Patterns --------------------------------------------------------------------------

// Whole-name match without ASCII case: "*" any run, "?" one character, "[a-z0-9]" a set
// ("[!...]" or "[^...]" negated).
bool matchesPattern(const std::string& name, const std::string& pattern);

// --- Drive lists and paths --------------------------------------------------------------------

// The local drive list: "[ Home ]", "[ / ] - Local Disk", then "[ Documents ]",
// "[ Desktop ]" and "[ Downloads ]" for those folders that exist in home.
std::vector<std::string> localDriveItems(const std::string& home);
// The folder a local drive item stands for, ending with "/".
std::string localDrivePath(const std::string& item, const std::string& home);
// The remote drive list from the peer's drive string ("C:lD:c": letter, colon, type), then
// "[ My Documents ]", "[ Desktop ]" and, for a Unix desktop, "[ Home ]".
std::vector<std::string> remoteDriveItems(const std::string& drives, bool desktopUnix);
// The item to choose first: the local disk C, else the first local disk, else 0.
int defaultRemoteDrive(const std::vector<std::string>& items);
// The drive item a typed letter picks in an open drive list: the first whose text begins with
// "[ " and that letter (ASCII letters only, either case); -1 for none or another character.
int driveItemForLetter(const std::vector<std::string>& items, char letter);
// The remote folder an item stands for: "C:\", "Desktop\"; "" for "[ Home ]".
std::string remoteDrivePath(const std::string& item);
// path with a trailing separator (an empty path stays empty).
std::string withSeparator(const std::string& path, char separator);
// The parent of folder and the name of the folder left; folder unchanged and an empty name
// when there is no parent.
std::pair<std::string, std::string> parentFolder(const std::string& folder, char separator);
// The root of folder's drive ("/", "C:\") and the first folder below it on the way to folder.
std::pair<std::string, std::string> rootFolder(const std::string& folder, char separator);

// --- Texts of the operations -----------------------------------------------------------------

// What an operation works on, for its question.
struct ItemSummary {
    int count = 0;
    std::string name;     // the only item's name (count 1)
    bool folder = false;  // the only item is a folder
};
std::string copyQuestion(const ItemSummary& items, bool fromLocal, const std::string& localFolder,
                         const std::string& remoteFolder);
std::string deleteQuestion(const ItemSummary& items, bool local, const std::string& folder);
// "Overwrite REMOTE file : name?" (LOCAL when the target is local).
std::string overwriteQuestion(bool targetLocal, bool folder, const std::string& name);
std::string newFolderPrompt(bool local);
std::string renamePrompt(bool local, bool folder);
std::string missingNameText(bool folder);  // "Missing file name !"
std::string missingFolderNameText();       // "Missing folder name !" (new folder)
std::string markPatternPrompt(bool set);   // "+" and "-" keys
std::string deletedHistory(const std::string& path, const std::string& error);
std::string createdHistory(const std::string& path, const std::string& error);
std::string renamedHistory(const std::string& folder, const std::string& oldName,
                           const std::string& newName, const std::string& error);

}  // namespace transfer
