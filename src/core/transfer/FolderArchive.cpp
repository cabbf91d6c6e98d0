/*
 * Packs a local folder into a ZIP archive for upload, and turns a received archive into a local
 * folder. Receiving runs in stages: receiveFolder checks the target and makes a work folder beside
 * it, unzipFolder checks the archive and extracts it there, and only then is the result renamed
 * into place. A target that already exists is merged instead: planMerge lists the moves without
 * changing anything, and applyMerge carries them out or undoes them. No state is kept between
 * calls; what the stages share lies on disk in the work folder, which is removed on every way out
 * of receiveFolder.
 */
#include "core/transfer/FolderArchive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

// applyMerge undoes its moves only when it catches util::Error, so a failure inside a merge has to
// be thrown through this helper.
util::Error fileError(const std::string& text) {
    return util::Error(text, util::ErrorKind::LocalFile);
}

// zip_discard drops changes that were not written, so an exception in zipFolder leaves no
// half-made archive. The successful path must therefore release the handle and call zip_close
// itself.
struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;
struct ZipFileCloser {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// Returns a copy, because libzip's text belongs to the archive handle and is gone once that handle
// is discarded.
std::string zipErrorText(zip_t* za) { return zip_strerror(za); }

// Splits an entry name at "/" into checked elements; a trailing "/" marks a folder.
bool splitEntryName(const std::string& name, std::vector<std::string>& parts, bool& folder) {
    // "a/b/" gives the parts a and b with folder set, and the loop ends because start has reached
    // the size. "a//b" gives an empty middle part, which isSafeName refuses, and "/a" is refused
    // for its leading slash.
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
        start = slash + 1;
    }
    return !parts.empty();
}

// How many bytes an archive may unpack to: the absolute limit, and a bound on unpacked bytes
// per received byte, so that a small archive cannot fill the disk (deflate packs zeros about
// 1000 to 1). Any archive may use the floor.
struct UnpackBound {
    // Held by reference, so the limits must outlive the bound. received is the archive's size on
    // disk.
    const ExtractLimits& limits;
    uint64_t received = 0;

    uint64_t allowed() const {
        // The division tests for overflow before multiplying, and the max with 1 keeps a
        // maxExpansion of 0 from dividing by zero. With the default limits a 10 KiB archive gets
        // the 16 MiB floor, a 1 MiB archive may unpack to 200 MiB, and none passes 64 GiB.
        const uint64_t byRatio = received > UINT64_MAX / std::max<uint64_t>(limits.maxExpansion, 1)
                                     ? UINT64_MAX
                                     : received * limits.maxExpansion;
        return std::min(limits.maxTotalBytes, std::max(limits.expansionFloorBytes, byRatio));
    }
    // Called with the declared sum before extraction and with the running count during it. A total
    // exactly at a limit still passes.
    void check(uint64_t total) const {
        if (total > limits.maxTotalBytes) {
            throw fileError("The received folder unpacks to more than " +
                            std::to_string(limits.maxTotalBytes) + " bytes");
        }
        if (total > allowed()) {
            throw fileError("The received folder unpacks to more than " +
                            std::to_string(limits.maxExpansion) + " times the " +
                            sizeText(received, 1) +
                            " received; it was not unpacked, so that it cannot fill the disk");
        }
    }
};

// Writes one entry's bytes to a new file (never an existing one, never through a link).
void extractFile(zip_t* za, zip_uint64_t index, const fs::path& target, uint64_t& total,
                 const UnpackBound& bound, const std::string& name) {
    std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, index, 0));
    if (!zf) throw fileError("The received folder is damaged: " + zipErrorText(za));
    // O_EXCL also catches an archive that holds the same name twice: the second entry fails here
    // instead of overwriting the first.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644);
    if (fd < 0) {
        throw fileError("Cannot create " + target.string() + ": " + std::strerror(errno));
    }
    // Closes the descriptor on the throwing paths below as well as at the normal end.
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
        // total runs across all entries of the archive, not just this one. It is checked before
        // the chunk is written, so an entry that declared too small a size is stopped before its
        // excess reaches the disk.
        total += static_cast<uint64_t>(n);
        bound.check(total);
        const char* p = buffer.data();
        size_t left = static_cast<size_t>(n);
        // write may take fewer bytes than asked, so the rest is offered again; an interrupted call
        // is simply repeated.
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

// Judges one path element, not a path. Names such as ".hidden" or "..." pass, while "C:" and "c:x"
// do not.
bool isSafeName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as control characters, so every UTF-8 name with an accent would be refused.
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
    // ZIP_EXCL refuses an existing file, so a leftover archive has to go first. A failed removal
    // is ignored here because zip_open then reports it.
    fs::remove(archivePath, ec);
    int error = 0;
    ZipHandle za(zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        const std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw fileError("Cannot create the archive " + archivePath + ": " + text);
    }
    const zip_flags_t nameFlags = utf8Names ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
    const fs::path root(folder);
    auto entryName = [&](const fs::path& p) {
        // Names are relative to the folder, whose own name is not stored: for the root
        // /data/photos, the file /data/photos/x/y.jpg becomes "x/y.jpg". generic_string gives the
        // "/" separators that ZIP names use.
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
        if (entry.is_directory(ec)) {
            // Folders get entries of their own, so that empty ones arrive too. Anything that is
            // neither a folder nor a regular file, such as a socket or pipe, is left out.
            if (zip_dir_add(za.get(), (entryName(entry.path()) + "/").c_str(), nameFlags) < 0) {
                throw fileError("Cannot add " + entry.path().string() + " to the archive: " +
                                zipErrorText(za.get()));
            }
        } else if (entry.is_regular_file(ec)) {
            // This only records the source, from offset 0 to the end of the file. The contents are
            // read in zip_close, so the files must stay in place until then.
            zip_source_t* src = zip_source_file(za.get(), entry.path().c_str(), 0, -1);
            if (src == nullptr) {
                throw fileError("Cannot read " + entry.path().string() + ": " +
                                zipErrorText(za.get()));
            }
            const zip_int64_t index =
                zip_file_add(za.get(), entryName(entry.path()).c_str(), src, nameFlags);
            if (index < 0) {
                // The archive owns the source only once zip_file_add has succeeded; after a
                // failure it is still ours to free.
                zip_source_free(src);
                throw fileError("Cannot add " + entry.path().string() + " to the archive: " +
                                zipErrorText(za.get()));
            }
            zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                     0);
        }
    }
    // The archive is really written by zip_close, which frees the handle only on success. The
    // handle is released first so that it is not freed twice, and the failure path discards it by
    // hand.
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
    // ZIP_CHECKCONS makes libzip compare the archive's headers with its directory, so an
    // inconsistent archive is refused before any entry is used.
    ZipHandle za(zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!za) throw fileError("The received folder is not a readable archive");
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 0 || static_cast<uint64_t>(count) > limits.maxEntries) {
        throw fileError("The received folder holds more than " +
                        std::to_string(limits.maxEntries) + " entries");
    }
    std::error_code ec;
    const UnpackBound bound{limits, fs::file_size(archivePath, ec)};
    if (ec) throw fileError("Cannot read the received folder: " + ec.message());
    // The sizes the archive declares are checked before anything is written; the bytes really
    // unpacked are counted against the same bounds below.
    uint64_t declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
            (st.valid & ZIP_STAT_SIZE) != 0) {
            // The sum stops at the largest value instead of wrapping round to a small one that
            // would pass the check. An entry without a declared size adds nothing here and is
            // counted only while it is extracted.
            declared = st.size > UINT64_MAX - declared ? UINT64_MAX : declared + st.size;
        }
    }
    bound.check(declared);
    const fs::path target(targetFolder);
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    struct statvfs space {};
    // If the free space cannot be read, the test is skipped, and a full disk then shows as a write
    // error in extractFile.
    if (::statvfs(parent.c_str(), &space) == 0) {
        const uint64_t available = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
        if (declared > available) {
            throw fileError("Not enough free space in " + parent.string() +
                            " for the received folder: it needs " + sizeText(declared, 1) + ", " +
                            sizeText(available, 1) + " are free");
        }
    }
    // create_directory returns false without an error when the folder is already there, hence the
    // two messages. Insisting on a new folder is also what lets the handler below delete the whole
    // target: it holds nothing but this call's own output.
    if (!fs::create_directory(target, ec) || ec) {
        throw fileError("Cannot create the folder " + targetFolder +
                        (ec ? ": " + ec.message() : ": it exists"));
    }
    try {
        uint64_t total = 0;
        std::vector<std::string> parts;
        for (zip_int64_t i = 0; i < count; ++i) {
            const auto index = static_cast<zip_uint64_t>(i);
            // With utf8Names the stored bytes are taken as they are; otherwise libzip guesses the
            // encoding and converts the name to UTF-8.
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
                // Archives made on Unix keep the file mode in the upper 16 bits: attributes
                // 0xA1FF0000 give mode 0120777, a symbolic link. A mode of 0 tells nothing about
                // the type and is let through.
                const mode_t mode = attributes >> 16;
                if (S_ISLNK(mode)) {
                    throw fileError("The received folder holds a link: " + name);
                }
                if (mode != 0 && !S_ISREG(mode) && !S_ISDIR(mode)) {
                    throw fileError("The received folder holds a special file: " + name);
                }
                // A folder may be marked by its mode alone, without the trailing "/" in its name.
                if (S_ISDIR(mode)) folder = true;
            }
            fs::path path = target;
            // Parents need no entry of their own: "a/b/c.txt" makes a and a/b when they are
            // missing. If a was unpacked earlier as a file, create_directory fails and the
            // extraction ends.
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
                // The folder may exist already, because entries inside it can come before its own.
                if (!fs::is_directory(fs::symlink_status(path)) &&
                    (!fs::create_directory(path, ec) || ec)) {
                    throw fileError("Cannot create the folder " + path.string());
                }
            } else {
                extractFile(za.get(), index, path, total, bound, name);
            }
        }
    } catch (...) {
        fs::remove_all(target, ec);
        throw;
    }
}

namespace {

// rename(2) that never replaces what the destination holds (it may have appeared since the
// check).
void moveNoReplace(const fs::path& from, const fs::path& to) {
    // The kernel checks and renames in one step, so nothing can slip in between. Both paths must
    // be on one file system, and one that lacks this flag gives an error rather than a
    // replacement.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        throw fileError("Cannot move " + to.string() + " into place: " + std::strerror(errno));
    }
}

// One step of a merge: from (unpacked) goes to to; replaces says that to is a file that the
// user agreed to replace.
struct MergeMove {
    fs::path from, to;
    bool replaces = false;
};

// Checks every unpacked entry below staged against target and lists the moves; the first
// entry that cannot be placed without deleting or following something ends it.
void planMerge(const fs::path& staged, const fs::path& target, std::vector<MergeMove>& moves) {
    std::vector<fs::path> entries;
    // A folder that cannot be read throws filesystem_error here, which receiveFolder turns into
    // the usual error. Sorting makes the order of moves, and so the first conflict reported, the
    // same on each run.
    for (const fs::directory_entry& e : fs::directory_iterator(staged)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& from : entries) {
        const fs::path to = target / from.filename();
        const bool folder = fs::is_directory(fs::symlink_status(from));
        // symlink_status looks at the link itself, so even a link that points nowhere counts as
        // existing and is refused below instead of being taken for a free place.
        const fs::file_status here = fs::symlink_status(to);
        const std::string refused = "The received folder was not put in place: ";
        if (!fs::exists(here)) {
            moves.push_back({from, to, false});  // a new file, or a new folder in one move
        } else if (fs::is_symlink(here)) {
            throw fileError(refused + to.string() + " is a link");
        } else if (folder) {
            if (!fs::is_directory(here)) {
                throw fileError(refused + to.string() +
                                " is a file here and a folder in the received folder");
            }
            // Both sides are folders, so the folder itself is not moved: only its contents are
            // planned, and what else the target holds stays untouched.
            planMerge(from, to, moves);
        } else if (fs::is_directory(here)) {
            throw fileError(refused + to.string() +
                            " is a folder here and a file in the received folder");
        } else if (!fs::is_regular_file(here)) {
            throw fileError(refused + to.string() + " is not a plain file");
        } else {
            moves.push_back({from, to, true});
        }
    }
}

// Carries out the moves; a replaced file goes to replacedFolder first. When a move fails,
// every earlier one is undone in reverse order, so the target is as it was.
void applyMerge(const std::vector<MergeMove>& moves, const fs::path& replacedFolder) {
    // A pair is added only after its rename has succeeded, so the undo touches nothing that was
    // not moved.
    std::vector<std::pair<fs::path, fs::path>> done;  // renamed first -> second
    try {
        size_t replaced = 0;
        for (const MergeMove& m : moves) {
            if (m.replaces) {
                // Made only when the first file has to be replaced, so a merge that just adds
                // files never creates it.
                if (replaced == 0 && ::mkdir(replacedFolder.c_str(), 0700) != 0) {
                    throw fileError("Cannot move " + m.to.string() +
                                    " aside: " + std::strerror(errno));
                }
                // Numbered names keep files of the same name apart: x/a.txt and y/a.txt are put
                // aside as 0 and 1.
                const fs::path aside = replacedFolder / std::to_string(replaced++);
                moveNoReplace(m.to, aside);
                // Recorded before the new file is moved in, so that if that move fails the old
                // file is brought back.
                done.emplace_back(m.to, aside);
            }
            moveNoReplace(m.from, m.to);
            done.emplace_back(m.from, m.to);
        }
    } catch (const util::Error& e) {
        // The order matters: for a replaced b.txt, the new file first goes back to the staging
        // folder, and then the old one returns from aside to the free name.
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            ::rename(it->second.c_str(), it->first.c_str());
        }
        throw fileError(std::string(e.what()) + "; the folder is as it was");
    }
}

}  // namespace

void receiveFolder(const std::string& archivePath, const std::string& targetFolder, bool utf8Names,
                   const ExtractLimits& limits, bool replace) {
    const fs::path target(targetFolder);
    std::error_code ec;
    // Looks at the target itself rather than through a link. The result is used again after
    // unpacking, to choose between a single move and a merge.
    const fs::file_status status = fs::symlink_status(target, ec);
    if (fs::exists(status)) {
        if (!replace) throw fileError(targetFolder + " exists already");
        if (fs::is_symlink(status)) throw fileError(targetFolder + " is a link");
        if (!fs::is_directory(status)) throw fileError(targetFolder + " is a file, not a folder");
    }
    // Unpacked beside the target, on its file system: putting it in place is renaming.
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string work = (parent / ".lumora-unpack-XXXXXX").string();
    // mkdtemp replaces the six X characters in work with a unique ending, so work holds the real
    // path only after this call.
    if (::mkdtemp(work.data()) == nullptr) {
        throw fileError("Cannot unpack the received folder in " + parent.string() + ": " +
                        std::strerror(errno));
    }
    // Also deletes the old files that a successful merge put aside, which until then are kept for
    // undoing it.
    struct Remover {
        fs::path path;
        ~Remover() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remover{work};
    // A subfolder that unzipFolder creates itself, as it demands a new one. It also gets ordinary
    // permissions, whereas mkdtemp's folder is open to its owner only and would pass that on when
    // renamed into place.
    const fs::path staged = fs::path(work) / "folder";
    unzipFolder(archivePath, staged.string(), utf8Names, limits);
    if (!fs::exists(status)) {
        // If something has appeared at the target since the check above, this move fails and
        // leaves it alone.
        moveNoReplace(staged, target);
        return;
    }
    std::vector<MergeMove> moves;
    try {
        planMerge(staged, target, moves);
    } catch (const fs::filesystem_error& e) {
        throw fileError("Cannot read " + e.path1().string() + ": " + e.code().message());
    }
    // The old files go into the work folder, so putting them aside is a rename too and the remover
    // clears them away afterwards.
    applyMerge(moves, fs::path(work) / "replaced");
}

}  // namespace transfer
