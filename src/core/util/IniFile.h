// A small INI file in the format existing configuration files have: "[Section]" lines and
// "key=value" lines, no quoting. Read whole on open, written whole on save (mode 0600).
// Not thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace util {

class IniFile {
public:
    // Reads the file when it exists; a missing file is an empty INI.
    explicit IniFile(std::string path);

    std::optional<std::string> value(const std::string& section, const std::string& key) const;
    std::string readString(const std::string& section, const std::string& key,
                           const std::string& fallback) const;
    // A value that is not a whole number reads as the fallback.
    int readInteger(const std::string& section, const std::string& key, int fallback) const;
    // "1"/"0" (and "true"/"false"); anything else reads as the fallback.
    bool readBool(const std::string& section, const std::string& key, bool fallback) const;

    void writeString(const std::string& section, const std::string& key, const std::string& value);
    void writeInteger(const std::string& section, const std::string& key, int value);
    void writeBool(const std::string& section, const std::string& key, bool value);

    // The keys that lie outside the given section (before any section header or in another
    // section), each with its line number in the file as read (1 for the first line).
    struct Misplaced {
        int line;
        std::string key;
    };
    std::vector<Misplaced> keysOutside(const std::string& section) const;

    const std::string& path() const { return m_path; }

    // Writes the file atomically (temporary file and rename) with mode 0600. Throws
    // util::Error when it cannot.
    void save() const;

private:
    struct Entry {
        std::string section;  // empty for lines before the first section
        std::string key;      // empty for section headers, comments and blank lines
        std::string value;
        std::string raw;      // the line as read, kept for comments and headers
    };
    std::string m_path;
    std::vector<Entry> m_lines;
};

}  // namespace util
