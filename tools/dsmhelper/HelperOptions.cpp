/*
 * Turns the helper's argument list into a HelperOptions, or throws util::Error at the first
 * problem. Four positional arguments are read in fixed order, then name/value pairs in any order,
 * and the required names are checked last, so a malformed value is reported before a missing
 * option. Numbers are tested for length and digits before std::stoi sees them, so its own
 * exceptions never come up.
 */
#include "HelperOptions.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "core/util/Errors.h"

namespace devtools {
namespace {

// "ID:" + ID must leave room in the 250-byte block.
constexpr size_t kMaxIdLength = 247;
constexpr int kMaxKeyExchangeTimeoutMs = 600000;
constexpr int kMaxViewerSilenceMs = 60000;

// True for an empty text as well, because all_of finds nothing to object to; callers therefore
// test for empty themselves.
bool allDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Five digits reach at most 99999, which fits an int, and the range check then turns away 65536
// and above. Leading zeros count towards the five: "00080" gives 80, "000080" gives nothing.
std::optional<int> portNumber(const std::string& text, int low) {
    if (text.empty() || text.size() > 5 || !allDigits(text)) return std::nullopt;
    const int value = std::stoi(text);
    if (value < low || value > 65535) return std::nullopt;
    return value;
}

// "host:port", "[v6]:port", and a bare IPv6 literal followed by ":port" (the port is always
// the last field, which is how the launcher writes an IPv6 repeater address).
void parseHostPort(const std::string& text, HelperOptions& options) {
    const util::Error error("HOST:PORT needs a host and a port from 1 to 65535");
    // Splitting at the last colon turns "::1:5500" into host "::1" and port 5500.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) throw error;
    std::string host = text.substr(0, colon);
    // Only a matching pair is removed, as getaddrinfo takes an IPv6 literal without brackets; a
    // single one left over is refused below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::optional<int> port = portNumber(text.substr(colon + 1), 1);
    if (host.empty() || !port || host.find_first_of("[] \t") != std::string::npos) throw error;
    options.repeaterHost = host;
    options.repeaterPort = *port;
}

}  // namespace

HelperOptions parseHelperArguments(const std::vector<std::string>& args) {
    HelperOptions options;
    if (args.empty() || args[0] != "rev:securevnc") {
        throw util::Error("expected rev:securevnc as the first argument");
    }
    if (args.size() < 4) throw util::Error("expected KEYFILE|none LOCALPORT HOST:PORT");
    std::string keyFile = args[1];
    // The launcher quotes the path for the shell; tolerate quotes that reach us unremoved.
    if (keyFile.size() >= 2 && keyFile.front() == '"' && keyFile.back() == '"') {
        keyFile = keyFile.substr(1, keyFile.size() - 2);
    }
    // An empty keyFile in the options means "none", so an empty path must not get through; a
    // quoted empty path has lost its quotes by now and ends here too.
    if (keyFile.empty()) throw util::Error("KEYFILE must be a path or none");
    options.keyFile = keyFile == "none" ? "" : keyFile;
    const std::optional<int> localPort = portNumber(args[2], 0);
    if (!localPort) throw util::Error("LOCALPORT must be a number from 0 to 65535");
    options.localPort = *localPort;
    parseHostPort(args[3], options);

    bool haveId = false;
    bool haveCmd = false;
    bool haveKeyTimeout = false;
    bool haveSilence = false;
    for (size_t i = 4; i < args.size(); i += 2) {
        const std::string& name = args[i];
        // A name passes only if it is known and not yet seen. A repeated option is thus reported
        // as unexpected, and the last else below can only be -cmd.
        if ((name != "-id" || haveId) && (name != "-cmd" || haveCmd) &&
            (name != "-keytimeout" || haveKeyTimeout) &&
            (name != "-viewer-silence-ms" || haveSilence)) {
            throw util::Error("unexpected argument " + name);
        }
        if (i + 1 >= args.size()) throw util::Error(name + " needs a value");
        const std::string& value = args[i + 1];
        if (name == "-viewer-silence-ms") {
            // 0 stands for any malformed text, so the single range check below covers empty,
            // non-digit, overlong and out-of-range values alike.
            const int ms =
                !value.empty() && value.size() <= 5 && allDigits(value) ? std::stoi(value) : 0;
            if (ms < 1 || ms > kMaxViewerSilenceMs) {
                throw util::Error("-viewer-silence-ms needs milliseconds from 1 to 60000");
            }
            options.viewerSilenceMs = ms;
            haveSilence = true;
        } else if (name == "-id") {
            if (value.empty() || value.size() > kMaxIdLength || !allDigits(value)) {
                throw util::Error("-id needs decimal digits (at most 247)");
            }
            // Kept as text: leading zeros survive, and 247 digits would fit no integer type.
            options.id = value;
            haveId = true;
        } else if (name == "-keytimeout") {
            if (value.empty() || value.size() > 6 || !allDigits(value) || std::stoi(value) < 1 ||
                std::stoi(value) > kMaxKeyExchangeTimeoutMs) {
                throw util::Error("-keytimeout needs milliseconds from 1 to 600000");
            }
            options.keyExchangeTimeoutMs = std::stoi(value);
            haveKeyTimeout = true;
        } else {
            options.serverArgs = splitCommandLine(value);
            haveCmd = true;
        }
    }
    if (!haveId) throw util::Error("missing -id");
    if (!haveCmd) throw util::Error("missing -cmd");
    return options;
}

// Goes through the text once; word collects the current piece and inWord says whether a word has
// begun. Both are needed: a quoted empty piece sets inWord and gives an empty word, while a run of
// blanks gives none.
std::vector<std::string> splitCommandLine(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            if (end == std::string::npos)
                throw util::Error("unterminated quote in the server command");
            word += text.substr(i + 1, end - i - 1);
            // Leaves i on the closing quote; the loop's own step passes it, and what follows
            // directly joins the same word.
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= text.size()) throw util::Error("unterminated quote in the server command");
                if (text[i] == '"') break;
                // Before any other character the backslash is kept, so "a\b" in double quotes
                // stays three characters.
                if (text[i] == '\\' && i + 1 < text.size() &&
                    (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    ++i;
                }
                word += text[i];
            }
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
        } else {
            word += c;
        }
    }
    if (inWord) words.push_back(word);
    // Also catches a first word of "", which names no program; later empty words are valid
    // arguments.
    if (words.empty() || words[0].empty()) throw util::Error("the server command is empty");
    return words;
}

}  // namespace devtools
