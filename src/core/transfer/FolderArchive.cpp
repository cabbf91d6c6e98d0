/*
 * Packs a local folder into a ZIP archive for sending and unpacks a received one into a new
 * folder, with every failure thrown as a local-file error. Packing walks the tree and queues
 * entries on the libzip handle; the archive is written only when that handle is closed at the end.
 * Unpacking takes each entry through a name check, a check of its Unix file type and the creation
 * of its parent folders before its bytes are written. One running byte total is shared by all
 * entries of an archive, and an error at any entry removes the whole target folder.
 */
#include "core/transfer/FolderArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/transfer/FileTransfer.h"
#include "core/util/Errors.h"
#include "core/util/TextEncoding.h"

namespace fs = std::filesystem;

namespace transfer {

namespace {

util::Error fileError(const std::string& text) {
    return util::Error(text, util::ErrorKind::LocalFile);
}

// zip_discard drops the handle without writing, so leaving zipFolder early by an exception
// produces no archive. A handle that is to be written must be released from the ZipHandle first.
struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;
// Entry handles belong to their archive, so they have to be closed while the zip_t is still open;
// extractFile keeps its handle local for that.
struct ZipFileCloser {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// Returns a copy, because the text libzip hands out belongs to the archive handle and goes away
// with it.
std::string zipErrorText(zip_t* za) { return zip_strerror(za); }

// Splits an entry name at "/" into checked elements; a trailing "/" marks a folder.
bool splitEntryName(const std::string& name, std::vector<std::string>& parts, bool& folder) {
    // Examples: "a/b/" gives a and b with folder true, "a/b" gives the same parts with folder
    // false. "/a" is refused as absolute, and "a//b" because its middle element is empty. On a
    // false return parts may hold the elements accepted so far, so the caller must not use them.
    parts.clear();
    if (name.empty() || name.front() == '/') return false;
    folder = name.back() == '/';
    size_t start = 0;
    while (start < name.size()) {
        const size_t slash = name.find('/', start);
        const size_t end = slash == std::string::npos ? name.size() : slash;
        const std::string part = name.substr(start, end - start);
        if (!isSafeName(part)) return false;
        parts.push_back(part);
        if (slash == std::string::npos) break;
        // After a trailing "/" start equals the name's length and the loop ends, so no empty last
        // element is checked.
        start = slash + 1;
    }
    return !parts.empty();
}

// Writes one entry's bytes to a new file (never an existing one, never through a link).
void extractFile(zip_t* za, zip_uint64_t index, const fs::path& target, uint64_t& total,
                 const ExtractLimits& limits, const std::string& name) {
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, index, 0));
    if (!zf) throw fileError("The received folder is damaged: " + zipErrorText(za));
    // O_EXCL makes a second entry of the same name fail here instead of overwriting the first, and
    // together with O_NOFOLLOW it keeps the write from going through a link at the target.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644);
    if (fd < 0) {
        throw fileError("Cannot create " + target.string() + ": " + std::strerror(errno));
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const zip_int64_t n = zip_fread(zf.get(), buffer.data(), buffer.size());
        if (n < 0) {
            throw fileError("The received folder is damaged at " + name + ": " +
                            zip_file_strerror(zf.get()));
        }
        if (n == 0) break;
        // Counts the bytes really unpacked, not the size the archive declares, and does so before
        // writing. With a limit of 100000 and 65536 bytes already counted, a further block of
        // 65536 throws and none of that block reaches the disk.
        total += static_cast<uint64_t>(n);
        if (total > limits.maxTotalBytes) {
            throw fileError("The received folder unpacks to more than " +
                            std::to_string(limits.maxTotalBytes) + " bytes");
        }
        const char* p = buffer.data();
        size_t left = static_cast<size_t>(n);
        // write may take only part of the block, so the rest is offered again from where it
        // stopped; an interrupted call is simply repeated.
        while (left > 0) {
            const ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw fileError("Cannot write " + target.string() + ": " + std::strerror(errno));
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
}

}  // namespace

bool isSafeName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        // Compared as unsigned, since bytes of UTF-8 sequences (0x80 and up) would be negative in
        // a signed char and be refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '/' || c == '\\' || u == 0x7f) return false;
    }
    // "C:" and anything beginning with a drive letter and a colon.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return false;
    }
    return true;
}

void zipFolder(const std::string& folder, const std::string& archivePath, bool utf8Names) {
    std::error_code ec;
    // ZIP_EXCL below refuses an existing file, so a leftover archive has to go first. A missing
    // one is no error for remove.
    fs::remove(archivePath, ec);
    int error = 0;
    ZipHandle za(zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
    if (!za) {
        // There is no archive handle to ask for the reason when opening fails, so the text is
        // built from the bare code and copied before zip_error_fini releases it.
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        const std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw fileError("Cannot create the archive " + archivePath + ": " + text);
    }
    const zip_flags_t nameFlags = utf8Names ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
    const fs::path root(folder);
    auto entryName = [&](const fs::path& p) {
        // The folder's own name stays out of the archive: with root /tmp/a, the file
        // /tmp/a/b/c.txt becomes "b/c.txt". generic_string gives the "/" separators that ZIP names
        // need.
        const std::string relative = p.lexically_relative(root).generic_string();
        return utf8Names ? relative : util::encodeText(relative, util::Charset::Latin1);
    };
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) throw fileError("Cannot read the folder " + folder + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) throw fileError("Cannot read the folder " + folder + ": " + ec.message());
        const fs::directory_entry& entry = *it;
        // Links are not followed: the archive holds only what is inside the folder.
        if (entry.is_symlink(ec)) {
            if (entry.is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        // Folders get entries of their own so that empty ones survive the journey. What is neither
        // a folder nor a regular file, such as a pipe or socket, is left out.
        if (entry.is_directory(ec)) {
            if (zip_dir_add(za.get(), (entryName(entry.path()) + "/").c_str(), nameFlags) < 0) {
                throw fileError("Cannot add " + entry.path().string() + " to the archive: " +
                                zipErrorText(za.get()));
            }
        } else if (entry.is_regular_file(ec)) {
            // This only describes the file, from offset 0 to its end (-1). libzip reads the
            // contents in zip_close, so the file must still be there then, and a read error can
            // surface there too.
            zip_source_t* src = zip_source_file(za.get(), entry.path().c_str(), 0, -1);
            if (src == nullptr) {
                throw fileError("Cannot read " + entry.path().string() + ": " +
                                zipErrorText(za.get()));
            }
            const zip_int64_t index =
                zip_file_add(za.get(), entryName(entry.path()).c_str(), src, nameFlags);
            if (index < 0) {
                // A successful zip_file_add takes over the source; after a failed one it still
                // belongs to the caller and must be freed here.
                zip_source_free(src);
                throw fileError("Cannot add " + entry.path().string() + " to the archive: " +
                                zipErrorText(za.get()));
            }
            zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     0);
        }
    }
    // zip_close frees the handle on success, so the ZipHandle must give it up first or it would be
    // freed twice. On failure the handle stays valid: its error text is read, then it is
    // discarded.
    zip_t* raw = za.release();
    if (zip_close(raw) < 0) {
        const std::string text = zipErrorText(raw);
        zip_discard(raw);
        fs::remove(archivePath, ec);
        throw fileError("Cannot write the archive " + archivePath + ": " + text);
    }
}

void unzipFolder(const std::string& archivePath, const std::string& targetFolder,
                 bool utf8Names, const ExtractLimits& limits) {
    int error = 0;
    ZipHandle za(zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!za) throw fileError("The received folder is not a readable archive");
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    // A negative count is tested first, because cast to unsigned it would turn into a huge number.
    if (count < 0 || static_cast<uint64_t>(count) > limits.maxEntries) {
        throw fileError("The received folder holds more than " +
                        std::to_string(limits.maxEntries) + " entries");
    }
    const fs::path target(targetFolder);
    std::error_code ec;
    // create_directory returns false without an error code when the folder already exists. This
    // stands before the try block so that the clean-up there can never delete a folder that was
    // here beforehand.
    if (!fs::create_directory(target, ec) || ec) {
        throw fileError("Cannot create the folder " + targetFolder +
                        (ec ? ": " + ec.message() : ": it exists"));
    }
    try {
        uint64_t total = 0;
        std::vector<std::string> parts;
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            // With utf8Names the stored bytes are taken unchanged; otherwise libzip guesses the
            // encoding and converts to UTF-8.
            const char* rawName =
                zip_get_name(za.get(), index, utf8Names ? ZIP_FL_ENC_RAW : ZIP_FL_ENC_GUESS);
            if (rawName == nullptr) throw fileError("The received folder is damaged");
            const std::string name = rawName;
            bool folder = false;
            if (!splitEntryName(name, parts, folder)) {
                throw fileError("The received folder holds an unsafe name: " + name);
            }
            zip_uint8_t opsys = 0;
            zip_uint32_t attributes = 0;
            if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attributes) == 0 &&
                opsys == ZIP_OPSYS_UNIX) {
                // Archives made on Unix keep the file mode in the upper 16 bits. Attributes of
                // 0xA1FF0000 give 0xA1FF, octal 120777, which is a symbolic link and is refused. A
                // mode of 0 says nothing about the type, so the name alone decides.
                const mode_t mode = attributes >> 16;
                if (S_ISLNK(mode)) {
                    throw fileError("The received folder holds a link: " + name);
                }
                if (mode != 0 && !S_ISREG(mode) && !S_ISDIR(mode)) {
                    throw fileError("The received folder holds a special file: " + name);
                }
                if (S_ISDIR(mode)) folder = true;
            }
            fs::path path = target;
            // Parents are created on demand, since an archive may list "a/b.txt" without an entry
            // for "a". symlink_status looks at the path itself, so a link to a folder does not
            // count as a folder.
            for (size_t k = 0; k + 1 < parts.size(); ++k) {
                path /= parts[k];
                // Folders are made here only; an entry can never reach through a link.
                if (!fs::is_directory(fs::symlink_status(path))) {
                    if (!fs::create_directory(path, ec) || ec) {
                        throw fileError("Cannot create the folder " + path.string());
                    }
                }
            }
            path /= parts.back();
            if (folder) {
                // A folder may already exist because an earlier entry lay below it, so that is
                // accepted here, unlike a repeated file.
                if (!fs::is_directory(fs::symlink_status(path)) &&
                    (!fs::create_directory(path, ec) || ec)) {
                    throw fileError("Cannot create the folder " + path.string());
                }
            } else {
                extractFile(za.get(), index, path, total, limits, name);
            }
        }
    } catch (...) {
        // The error-code form does not report a failed removal by throwing, so the original reason
        // is what reaches the caller.
        fs::remove_all(target, ec);
        throw;
    }
}

}  // namespace transfer
