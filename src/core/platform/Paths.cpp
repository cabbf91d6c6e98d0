/*
 * Works out folders from environment variables, the password database and the /proc/self/exe link.
 * userFolder chooses a base folder, makes it absolute and free of ".." parts, and has
 * ensurePrivateFolder create it before the text is returned, so a caller can write there at once.
 * homeFolder is asked only when neither variable checked before it gives a usable path. Creation
 * errors are thrown with the system's text, while a failed look-up of the executable becomes an
 * empty path that the callers turn into their fallback.
 */
#include "core/platform/Paths.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/platform/SystemError.h"
#include "core/util/Errors.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string environment(const char* name) {
    const char* value = ::getenv(name);
    // An unset variable reads as empty, so callers treat unset and empty alike.
    return value == nullptr ? std::string() : std::string(value);
}

std::string withSlash(std::string folder) {
    // An empty folder becomes "/", the root, so callers handle the empty case before they get
    // here.
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

std::string homeFolder() {
    std::string home = environment("HOME");
    if (!home.empty()) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit; the fixed size then stands in.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only found tells the two cases apart.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        // pw_dir points into buffer, so the text has to be copied into the returned string before
        // buffer is destroyed.
        return found->pw_dir;
    }
    throw util::Error("Cannot find the home folder.");
}

[[noreturn]] void throwFolderError(const fs::path& folder, int err) {
    throw util::Error("Cannot create the folder " + folder.string() + ": " + errorText(err));
}

// mkdir -p with mode 0700 for every folder it creates. Folders that exist are left alone, apart
// from the last one, which is narrowed to 0700 when it is open to others and ours to change.
void ensurePrivateFolder(const fs::path& folder) {
    fs::path partial;
    for (const fs::path& part : folder) {
        partial /= part;
        // For "/srv/a/b" this tries "/", "/srv", "/srv/a" and "/srv/a/b" in turn. EEXIST also
        // covers a plain file in the way; the next mkdir or the S_ISDIR test below then reports
        // it.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throwFolderError(partial, errno);
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) throwFolderError(folder, errno);
    if (!S_ISDIR(info.st_mode)) throwFolderError(folder, ENOTDIR);
    const bool shared = (info.st_mode & S_ISVTX) != 0;
    // Mode 0755 has the bits 055 for group and others and is narrowed; 01777 has the sticky bit
    // and stays as it is, since other users work in such a folder too.
    if ((info.st_mode & 077) != 0 && !shared && info.st_uid == ::geteuid() &&
        ::chmod(folder.c_str(), 0700) != 0) {
        throwFolderError(folder, errno);
    }
}

fs::path executablePath() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

}  // namespace

std::string userFolder() {
    fs::path folder;
    if (std::string own = environment("LUMORA_HOME"); !own.empty()) {
        folder = own;
    } else {
        // XDG base directories: a relative $XDG_DATA_HOME is invalid and is ignored.
        std::string data = environment("XDG_DATA_HOME");
        folder = (!data.empty() && data.front() == '/') ? fs::path(data)
                                                        : fs::path(homeFolder()) / ".local/share";
        folder /= "Tarnwick";
    }
    // Normalising before creation keeps folders that are only passed through from being made:
    // "/a/b/../c" creates "/a" and "/a/c", not "/a/b".
    folder = fs::absolute(folder).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // drop a trailing "/"
    ensurePrivateFolder(folder);
    return withSlash(folder.string());
}

std::string programFolder() {
    fs::path path = executablePath();
    return path.empty() ? std::string() : withSlash(path.parent_path().string());
}

std::string executableName() {
    fs::path path = executablePath();
    return path.has_filename() ? path.filename().string() : std::string("lumora");
}

std::string tempFolder() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        if (std::string value = environment(name); !value.empty()) return withSlash(value);
    }
    return "/tmp/";
}

bool isSupportedPersonEdition(const std::string& programFolder) {
    std::error_code ec;
    // The names are joined as plain text, so programFolder must end in "/". With ec, a path that
    // cannot be examined gives false instead of an exception.
    return fs::is_regular_file(programFolder + "ssvnc/x11vnc", ec);
}

}  // namespace platform
