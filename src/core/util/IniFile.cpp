/*
 * Holds an INI file as a list of lines, each with its section, parsed key and value, and raw text.
 * The constructor fills the list, lookups scan it from the top, and writers change the value and
 * raw text together. Nothing reaches the disk until save, which rebuilds the file from the raw
 * texts, so comments, blank lines and order survive an edit.
 */
#include "core/util/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/util/Errors.h"
#include "core/util/Strings.h"

namespace util {
namespace {
// Ignores case for ASCII letters only; toLower leaves other bytes alone.
bool sameKey(const std::string& a, const std::string& b) { return toLower(a) == toLower(b); }
}  // namespace

// Each line read becomes exactly one entry, even a blank or unparsable one; keysOutside derives
// its line numbers from that.
IniFile::IniFile(std::string path) : m_path(std::move(path)) {
    std::ifstream in(m_path, std::ios::binary);
    std::string line, section;
    bool first = true;
    while (std::getline(in, line)) {
        // The carriage return is dropped from the raw text too, so a CR LF file is saved with LF
        // alone.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Files saved by some editors begin with a UTF-8 byte-order mark. It is skipped for
        // reading but kept in the line, so that saving writes the file's first line back as
        // it was (a second mark must not become the first).
        const bool bom = first && line.rfind("\xEF\xBB\xBF", 0) == 0;
        first = false;
        const std::string t = trim(bom ? line.substr(3) : line);
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            section = t.substr(1, t.size() - 2);
            m_lines.push_back({section, "", "", line});
            continue;
        }
        const size_t eq = t.find('=');
        // Lines without a usable key are stored with an empty one, which marks them as text to
        // keep and not to look up.
        if (t.empty() || t[0] == ';' || t[0] == '#' || eq == std::string::npos || eq == 0) {
            m_lines.push_back({section, "", "", line});
            continue;
        }
        // Hand-edited files put blanks around "="; neither side keeps them.
        m_lines.push_back({section, trim(t.substr(0, eq)), trim(t.substr(eq + 1)), line});
    }
}

// When a key occurs twice in a section, the first one wins. Entries with an empty key are passed
// over, so asking for an empty key finds nothing.
std::optional<std::string> IniFile::value(const std::string& section,
                                          const std::string& key) const {
    for (const Entry& e : m_lines)
        if (!e.key.empty() && sameKey(e.section, section) && sameKey(e.key, key)) return e.value;
    return std::nullopt;
}

std::string IniFile::readString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
    return value(section, key).value_or(fallback);
}

int IniFile::readInteger(const std::string& section, const std::string& key, int fallback) const {
    const auto v = value(section, key);
    if (!v) return fallback;
    const std::string t = trim(*v);
    try {
        size_t used = 0;
        // stol throws on text without a leading number and on overflow, and both end in the
        // fallback. The check of used refuses trailing text such as "12abc"; the range check is
        // needed where long is wider than int.
        const long n = std::stol(t, &used, 10);
        if (used != t.size() || n < INT32_MIN || n > INT32_MAX) return fallback;
        return static_cast<int>(n);
    } catch (const std::exception&) {
        return fallback;
    }
}

bool IniFile::readBool(const std::string& section, const std::string& key, bool fallback) const {
    const auto v = value(section, key);
    if (!v) return fallback;
    const std::string t = toLower(trim(*v));
    if (t == "1" || t == "true") return true;
    if (t == "0" || t == "false") return false;
    return fallback;
}

// The number is the position in the current list, which matches the file as read until writeString
// inserts a line.
std::vector<IniFile::Misplaced> IniFile::keysOutside(const std::string& section) const {
    std::vector<Misplaced> misplaced;
    for (size_t i = 0; i < m_lines.size(); ++i) {
        const Entry& e = m_lines[i];
        if (!e.key.empty() && !sameKey(e.section, section))
            misplaced.push_back({static_cast<int>(i) + 1, e.key});
    }
    return misplaced;
}

void IniFile::writeString(const std::string& section, const std::string& key,
                          const std::string& value) {
    // The list's size stands for "section not found". Otherwise this ends as the section's last
    // line, counting comments and blank lines, and a new key goes right after it.
    size_t lastOfSection = m_lines.size();
    for (size_t i = 0; i < m_lines.size(); ++i) {
        Entry& e = m_lines[i];
        if (!sameKey(e.section, section)) continue;
        if (!e.key.empty() && sameKey(e.key, key)) {
            e.value = value;
            // save writes only raw, so it must change along with value. The key keeps its spelling
            // from the file, but blanks around "=" are lost.
            e.raw = e.key + "=" + value;
            return;
        }
        lastOfSection = i;
    }
    if (lastOfSection == m_lines.size()) {
        m_lines.push_back({section, "", "", "[" + section + "]"});
        lastOfSection = m_lines.size() - 1;
    }
    m_lines.insert(m_lines.begin() + static_cast<long>(lastOfSection) + 1,
                   {section, key, value, key + "=" + value});
}

void IniFile::writeInteger(const std::string& section, const std::string& key, int value) {
    writeString(section, key, std::to_string(value));
}

void IniFile::writeBool(const std::string& section, const std::string& key, bool value) {
    writeString(section, key, value ? "1" : "0");
}

// The temporary file lies beside the target, so the rename replaces it in one step and a failed
// write leaves the old file as it was.
void IniFile::save() const {
    std::string text;
    for (const Entry& e : m_lines) text += e.raw + "\n";
    const std::string tmp = m_path + ".tmp";
    // The mode given to open applies only to a newly created file; fchmod sets it on a leftover
    // temporary file as well.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw Error("Cannot write the configuration file " + m_path);
    ::fchmod(fd, 0600);
    // A short write counts as a failure. close runs in either case, to release the descriptor, and
    // its own result is checked because it can report a write error.
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed || std::rename(tmp.c_str(), m_path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw Error("Cannot write the configuration file " + m_path);
    }
}

}  // namespace util
