/*
 * Asks the system for the host name and kernel release, and finds the MAC address by running a
 * network program and searching the text it prints. macAddress tries ifconfig first and ip second;
 * each output goes to parseMacAddress, which hands it line by line to addressInLine and stops at
 * the first usable address. A missing program, a util::Error from the runner or output without an
 * address only moves the search on to the next source. What cannot be read ends as an empty string
 * or, in the platform tag, as zeros.
 */
#include "core/platform/HostInfo.h"

#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "core/util/Errors.h"

namespace platform {
namespace {

bool isExecutable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// The first executable called name in the given folders, then in $PATH; "" when none.
std::string findExecutable(const std::string& name, std::initializer_list<const char*> folders) {
    for (const char* folder : folders) {
        std::string path = std::string(folder) + "/" + name;
        if (isExecutable(path)) return path;
    }
    const char* searchPath = ::getenv("PATH");
    std::istringstream entries(searchPath == nullptr ? "" : searchPath);
    std::string folder;
    while (std::getline(entries, folder, ':')) {
        // A shell takes an empty entry as the current folder; here it is skipped.
        if (folder.empty()) continue;
        std::string path = folder + "/" + name;
        if (isExecutable(path)) return path;
    }
    return "";
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool endsWith(const std::string& text, const std::string& tail) {
    // The size test has to come first: without it the subtraction would wrap around for a text
    // shorter than tail, and compare would throw.
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isKeyword(const std::string& lowerWord) {
    for (const char* keyword : {"ether", "hwaddr", "hwadr", "lladdr", "lladr"}) {
        if (endsWith(lowerWord, keyword)) return true;
    }
    return false;
}

// The address in one line, or "" when the line names none.
std::string addressInLine(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        if (!isKeyword(lower(word))) continue;
        std::string address;
        // A keyword at the end of the line settles the result as "": the words before it are not
        // looked at again.
        if (!(words >> address)) return "";
        address = upper(address);
        // Each pair takes three characters with its separator, so this joins pairs 1 to 3 and
        // pairs 6 to 8: 9 + 8 = 17 characters. The size test also keeps substr(15, 8) from
        // starting past the end.
        if (address.size() > 17) address = address.substr(0, 9) + address.substr(15, 8);
        return address;
    }
    return "";
}

int leadingNumber(const std::string& text) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "1.0-18" gives 1. It accepts a
    // minus sign, hence the test for value > 0; a number too big for int sets ec and counts as 0.
    return ec == std::errc() && end != text.data() && value > 0 ? value : 0;
}

}  // namespace

std::string computerName() {
    char name[256] = "";
    // The last byte is never offered to gethostname, so the zero-filled array stays terminated
    // even if a long name is cut.
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

std::string platformTagFromRelease(const std::string& release) {
    size_t dot = release.find('.');
    int major = leadingNumber(release);
    int minor = dot == std::string::npos ? 0 : leadingNumber(release.substr(dot + 1));
    char tag[32];
    // %02d sets a least width, not a limit: release "5.15" gives "M0515", but "4.100" gives
    // "M04100". Two int values of ten digits still fit in tag.
    std::snprintf(tag, sizeof tag, "M%02d%02d", major, minor);
    return tag;
}

std::string platformTag() {
    utsname info{};
    if (::uname(&info) != 0) return platformTagFromRelease("");
    return platformTagFromRelease(info.release);
}

std::string parseMacAddress(const std::string& commandOutput) {
    std::istringstream lines(commandOutput);
    std::string line;
    while (std::getline(lines, line)) {
        std::string address = addressInLine(line);
        // find_first_not_of also returns npos for an empty address, so this one test passes over
        // both lines without an address and all-zero ones such as that of the loopback interface.
        if (address.find_first_not_of("0-:.") != std::string::npos) return address;
    }
    return "";
}

std::string macAddress(ProcessRunner& runner) {
    struct Source {
        std::string path;
        const char* args;
    };
    // Order is priority. Both paths are looked up before either program runs, and a program that
    // is not found leaves an empty path, which the loop skips.
    const Source sources[] = {
        {isExecutable("/sbin/ifconfig") ? "/sbin/ifconfig" : findExecutable("ifconfig", {}), ""},
        {findExecutable("ip", {"/sbin", "/usr/sbin", "/bin", "/usr/bin"}), "link"},
    };
    for (const Source& source : sources) {
        if (source.path.empty()) continue;
        try {
            std::string address =
                parseMacAddress(runner.run(source.path, source.args, "", true).out);
            if (!address.empty()) return address;
        } catch (const util::Error&) {
            // A program that cannot be started gives no address; the next one may.
        }
    }
    return "";
}

}  // namespace platform
