/*
 * Plays the server's end of VNC file transfer (message type 7) on one session, with a local folder
 * standing for the partner's drive C. serve() reads messages, parse() turns them into requests and
 * handle() picks the answer by content type. A download runs to its end inside answerDownload(),
 * which reads messages itself and leaves unrelated requests in m_heldBack for serve(). An upload
 * spans several requests: answerOffer() opens m_uploadFile, receiveChunk() appends to it and
 * finishUpload() closes it. Events, offers and chunks are kept under m_lock, so that another
 * thread can read them or wait for them meanwhile.
 */
#include "support/FileTransferServer.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "support/TestRfbServer.h"
#include "support/TestRfbServerSession.h"

namespace testing_support {

namespace fs = std::filesystem;
using detail::ServerError;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kChunk = 8192;
// Stands in the size field of an answer for a refusal; as a signed 32-bit number it is -1.
constexpr uint32_t kRefused = 0xFFFFFFFFu;
constexpr size_t kMaxInflated = 64 * 1024;                // an upload chunk is at most 8 KiB raw
constexpr uint64_t kWindowsEpochOffset = 11644473600ULL;  // seconds 1601-01-01 .. 1970-01-01
const std::string kFolderPrefix = "!UVNCDIR-";

// Least significant byte first, as a Windows structure holds it: 0x12345678 becomes 78 56 34 12.
// Used for the listing records only, not for message headers.
void putLe32(Bytes& b, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t be32At(const Bytes& m, size_t at) { return detail::getU32(m, at); }

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes withZero(const std::string& s) {
    Bytes b = bytesOf(s);
    b.push_back(0);
    return b;
}

// "[ name ]", the way a folder is named in a file request or delete command.
std::optional<std::string> bracketedFolder(const std::string& element) {
    // The minimum of four characters keeps the two markers from sharing a space, as they would in
    // "[ ]". "[ pics ]" has 8 characters, so 4 are taken from position 2: "pics".
    if (element.size() >= 4 && element.rfind("[ ", 0) == 0 &&
        element.compare(element.size() - 2, 2, " ]") == 0) {
        return element.substr(2, element.size() - 4);
    }
    return std::nullopt;
}

std::string lastElement(const std::string& remote) {
    const size_t cut = remote.find_last_of('\\');
    return cut == std::string::npos ? remote : remote.substr(cut + 1);
}

// Keeps the trailing backslash, so that a name can be appended directly: "C:\docs\a.txt" gives
// "C:\docs\".
std::string parentOf(const std::string& remote) {
    const size_t cut = remote.find_last_of('\\');
    return cut == std::string::npos ? std::string() : remote.substr(0, cut + 1);
}

// "MM/DD/YYYY HH:NN" of a Unix time, in UTC.
std::string utcDateText(time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%m/%d/%Y %H:%M", &tm);
    return text;
}

// A path that cannot be examined gets time 0, the start of 1970, instead of an error.
time_t modificationTime(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// zip_discard drops the archive without writing it, so an exception while entries are being added
// leaves nothing half written.
struct ZipClose {
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};

// Adds every file and folder below folder to the archive under its relative path.
void addFolder(zip_t* z, const fs::path& folder, bool utf8) {
    const zip_flags_t nameFlags = utf8 ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS;
    std::vector<fs::path> paths;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
        paths.push_back(e.path());
    }
    // Folder iteration has no fixed order. Sorting makes the archive repeatable and puts a folder
    // ahead of its contents.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        const std::string name = p.lexically_relative(folder).generic_string();
        if (fs::is_directory(fs::symlink_status(p))) {
            if (zip_dir_add(z, name.c_str(), nameFlags) < 0) throw ServerError("zip_dir_add");
            continue;
        }
        // libzip reads the file only when the archive is closed, so it must still be there then.
        // The archive owns the source once zip_file_add succeeds; until then it has to be freed
        // here.
        zip_source_t* source = zip_source_file(z, p.c_str(), 0, -1);
        if (source == nullptr) throw ServerError("zip_source_file " + p.string());
        if (zip_file_add(z, name.c_str(), source, nameFlags | ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(source);
            throw ServerError("zip_file_add " + name);
        }
    }
}

// Opens path as a new archive, lets fill add entries, closes it and returns its bytes.
Bytes buildZip(const fs::path& path, const std::function<void(zip_t*)>& fill) {
    int error = 0;
    std::unique_ptr<zip_t, ZipClose> z(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!z) throw ServerError("zip_open " + path.string());
    // Whatever fill hands to libzip by pointer must stay valid until zip_close below, which is
    // where the data is read.
    fill(z.get());
    if (zip_close(z.get()) != 0)
        throw ServerError(std::string("zip_close: ") + zip_strerror(z.get()));
    // A successful zip_close has already freed the archive, so the pointer must be given up or
    // ZipClose would free it again. After a failed close the archive still exists and ZipClose
    // discards it.
    static_cast<void>(z.release());
    const std::string content = readFile(path);
    fs::remove(path);
    return bytesOf(content);
}

// Extracts archive into folder; entries that would leave it end the session.
void extractZip(const fs::path& archive, const fs::path& folder) {
    int error = 0;
    std::unique_ptr<zip_t, ZipClose> z(zip_open(archive.c_str(), ZIP_RDONLY, &error));
    if (!z) throw ServerError("uploaded archive does not open");
    fs::create_directories(folder);
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const std::string name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
        // Normalising moves any remaining ".." to the front: "a/../../x" becomes "../x". Looking
        // at the first element is therefore enough, and the test for an empty name comes first
        // because an empty path has no first element to read.
        const fs::path relative = fs::path(name).lexically_normal();
        if (name.empty() || relative.is_absolute() || *relative.begin() == "..") {
            throw ServerError("uploaded archive entry outside its folder: " + name);
        }
        const fs::path target = folder / relative;
        if (name.back() == '/') {
            fs::create_directories(target);
            continue;
        }
        // An archive need not have entries of their own for the folders its files lie in.
        fs::create_directories(target.parent_path());
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> in(
            zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0), &zip_fclose);
        if (!in) throw ServerError("uploaded archive entry does not open: " + name);
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        char buffer[kChunk];
        for (zip_int64_t n; (n = zip_fread(in.get(), buffer, sizeof buffer)) > 0;) {
            out.write(buffer, n);
        }
        if (!out) throw ServerError("cannot write " + target.string());
    }
}

}  // namespace

// Drops one closing zero byte if there is one, so text sent with or without it reads the same.
std::string FileTransferRequest::text() const {
    std::string s(data.begin(), data.end());
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// Follows the start of Windows' WIN32_FIND_DATA: attributes 4 bytes, two times 16, write time 8,
// size 8, reserved 8, so the name begins at offset 44. The write time has its low word first, but
// the size its high word first. The name is not padded to the fixed length it has in Windows, so
// the record's length varies with it.
Bytes findDataRecord(const std::string& nameBytes, uint32_t attributes, uint64_t size,
                     uint32_t writeLow, uint32_t writeHigh) {
    Bytes r;
    putLe32(r, attributes);
    r.resize(r.size() + 16, 0);  // creation and last-access times
    putLe32(r, writeLow);
    putLe32(r, writeHigh);
    putLe32(r, static_cast<uint32_t>(size >> 32));
    putLe32(r, static_cast<uint32_t>(size));
    r.resize(r.size() + 8, 0);  // reserved
    r.insert(r.end(), nameBytes.begin(), nameBytes.end());
    r.push_back(0);
    r.resize(r.size() + 14, 0);  // short name
    return r;
}

Bytes zipArchive(const std::vector<ZipEntry>& entries) {
    TempDir scratch;
    return buildZip(scratch.path() / "archive.zip", [&](zip_t* z) {
        for (const ZipEntry& e : entries) {
            zip_int64_t index = -1;
            if (e.directory) {
                index = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_RAW);
            } else {
                // The buffer is not copied (last argument 0). The caller's entries outlive
                // buildZip, which closes the archive before it returns.
                zip_source_t* source = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
                index = zip_file_add(z, e.name.c_str(), source, ZIP_FL_ENC_RAW);
            }
            if (index < 0) throw ServerError("cannot add " + e.name + " to an archive");
            if (e.symlink) {
                // Zip keeps the Unix mode in the upper 16 bits of the external attributes: S_IFLNK
                // with 0777 is 0xA1FF, stored as 0xA1FF0000. The entry's content is then the
                // link's target.
                zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0,
                                                 ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
            }
        }
    });
}

FileTransferServer::FileTransferServer(FileTransferServerOptions options)
    : m_options(std::move(options)) {}

// m_session is set for the length of this call only, and everything that sends or reads depends on
// it. An empty message means that the client has gone.
void FileTransferServer::serve(RfbServerSession& session) {
    m_session = &session;
    if (m_options.streaming && session.dsmActive()) session.enterStreaming();
    for (;;) {
        while (!m_heldBack.empty()) {
            // Taken out of the list before it is handled, because a download started by handle()
            // may append to m_heldBack. The loop then handles those requests too, in the order
            // they came, before a new message is read.
            const FileTransferRequest request = std::move(m_heldBack.front());
            m_heldBack.erase(m_heldBack.begin());
            handle(request);
        }
        const Bytes m = session.readClientMessage();
        if (m.empty()) break;
        if (const std::optional<FileTransferRequest> request = parse(m)) handle(*request);
    }
    // An upload still open when the connection ends is closed and recorded as aborted.
    if (m_uploadFile) finishUpload(false);
    m_session = nullptr;
}

// The file-transfer request a client message carries; nothing for other messages.
std::optional<FileTransferRequest> FileTransferServer::parse(const Bytes& m) const {
    // Expects a whole message: type, content type, two bytes of parameter, four of size, four of
    // data length, then the data from byte 12. The lengths are not checked against m here, so a
    // truncated message must not be passed in.
    if (m.empty() || m[0] != 7) return std::nullopt;
    FileTransferRequest request;
    request.contentType = m[1];
    // The parameter has its low byte first, matching send(): bytes 3 and 0 mean 3.
    request.contentParam = static_cast<uint16_t>(m[2] | m[3] << 8);
    request.size = be32At(m, 4);
    const size_t length = be32At(m, 8);
    request.data.assign(m.begin() + 12, m.begin() + 12 + static_cast<ptrdiff_t>(length));
    // An upload offer carries the upper half of the file size after the data, not counted in the
    // data length.
    if (request.contentType == 8) request.sizeHigh = be32At(m, 12 + length);
    return request;
}

// The size field means different things by content type: a file size, a refusal, or for a chunk
// whether it is compressed. The data length is a separate field, taken from data.
void FileTransferServer::send(uint8_t contentType, uint16_t contentParam, uint32_t size,
                              const Bytes& data) {
    Bytes b = {contentType, static_cast<uint8_t>(contentParam),
               static_cast<uint8_t>(contentParam >> 8)};
    detail::putU32(b, size);
    detail::putU32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    sendRaw(b);
}

void FileTransferServer::sendRaw(const Bytes& afterType) {
    m_session->writeMessageType(7);
    m_session->write(afterType);
}

std::vector<std::string> FileTransferServer::events() const {
    std::scoped_lock lock(m_lock);
    return m_events;
}

std::vector<ReceivedOffer> FileTransferServer::offers() const {
    std::scoped_lock lock(m_lock);
    return m_offers;
}

std::vector<ReceivedChunk> FileTransferServer::chunks() const {
    std::scoped_lock lock(m_lock);
    return m_chunks;
}

// Counts equal lines over the whole history, so an event recorded before the call satisfies it at
// once, and count 2 waits for the second occurrence.
bool FileTransferServer::waitForEvent(const std::string& line, int timeoutMs, size_t count) const {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return static_cast<size_t>(std::count(m_events.begin(), m_events.end(), line)) >= count;
    });
}

void FileTransferServer::record(const std::string& line) {
    {
        std::scoped_lock lock(m_lock);
        m_events.push_back(line);
    }
    // Notified after the lock is released, so that a woken waiter can take it straight away.
    m_changed.notify_all();
}

// Without UTF-8 each byte is a Latin-1 character whose code is the byte itself. 0xE4 (ä) becomes
// 0xC0 | 3 = 0xC3 and 0x80 | 0x24 = 0xA4, the UTF-8 form that local paths use.
std::string FileTransferServer::decode(const std::string& wire) const {
    if (m_options.utf8Text) return wire;
    std::string out;
    for (const unsigned char c : wire) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Maps "C:\docs\a.txt" to docs/a.txt below the root, and both "C:" and "C:\" to the root itself.
// Other drives and relative paths give nothing, which callers treat as a refusal. The path need
// not exist.
std::optional<fs::path> FileTransferServer::localPath(const std::string& remote) const {
    if (remote.size() < 2 || remote[1] != ':' || (remote[0] != 'C' && remote[0] != 'c')) {
        return std::nullopt;
    }
    fs::path out = m_options.root;
    size_t at = 2;
    while (at <= remote.size()) {
        size_t end = remote.find('\\', at);
        if (end == std::string::npos) end = remote.size();
        const std::string element = remote.substr(at, end - at);
        at = end + 1;
        if (element.empty() || element == ".") continue;
        // A slash would be taken as a separator by the local file system and a zero byte would cut
        // the name short, so neither may be part of an element.
        if (element == ".." || element.find('/') != std::string::npos ||
            element.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        out /= element;
    }
    return out;
}

void FileTransferServer::handle(const FileTransferRequest& request) {
    // A test can take over any request here; returning true means that nothing further is done or
    // recorded for it.
    if (m_options.intercept && m_options.intercept(*this, request)) return;
    // Chunks carry file data, not text: decoded only where a path is expected.
    const auto text = [&] { return decode(request.text()); };
    switch (request.contentType) {
        case 7:
            // Content type 7 has two uses, told apart by the parameter: 3 asks for permission,
            // anything else aborts. The two loops that read messages during a download make the
            // same distinction.
            if (request.contentParam == 3) {
                record("permission");
                send(14, m_options.protocolVersion, m_options.refusePermission ? kRefused : 0, {});
            } else {
                record("abort");
                if (m_uploadFile) finishUpload(false);
            }
            return;
        case 15:
            record("open");
            return;
        case 16:
            record("close");
            return;
        case 1:
            if (request.contentParam == 2) {
                record("drives");
                send(2, 3, 0, bytesOf(m_options.drives));
            } else {
                record("list " + text());
                answerListing(request);
            }
            return;
        case 3:
            record("get " + text());
            answerDownload(request);
            return;
        case 4:
            record("ack");
            return;
        case 8:
            answerOffer(request);
            return;
        case 5:
            receiveChunk(request);
            return;
        case 6:
            record("end");
            // Without an open upload, an end or an abort is only recorded.
            if (m_uploadFile) finishUpload(true);
            return;
        case 10:
            answerCommand(request);
            return;
        default:
            record("unknown " + std::to_string(request.contentType) + "/" +
                   std::to_string(request.contentParam));
    }
}

void FileTransferServer::answerListing(const FileTransferRequest& request) {
    const std::optional<fs::path> folder = localPath(decode(request.text()));
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec)) {
        send(2, 1, 0, {});  // drive not ready
        return;
    }
    // The folder's path goes back first, in the bytes the viewer sent and not the decoded form;
    // the entries follow, one message each.
    send(2, 1, 0, withZero(request.text()));
    std::vector<fs::directory_entry> entries(fs::directory_iterator(*folder), {});
    std::sort(entries.begin(), entries.end());
    for (const fs::directory_entry& e : entries) {
        const bool isFolder = e.is_directory(ec);
        const uint64_t size = isFolder ? 0 : e.file_size(ec);
        const uint64_t seconds = static_cast<uint64_t>(modificationTime(e.path()));
        uint32_t low = static_cast<uint32_t>(seconds), high = 0;
        if (!m_options.unixTimes) {
            // Windows counts 100 ns steps from 1601. Unix time 0 gives 11644473600 * 10,000,000 =
            // 0x019DB1DED53E8000, sent as low 0xD53E8000 and high 0x019DB1DE. With unixTimes the
            // seconds go in the low word and high stays 0.
            const uint64_t fileTime = (seconds + kWindowsEpochOffset) * 10'000'000ULL;
            low = static_cast<uint32_t>(fileTime);
            high = static_cast<uint32_t>(fileTime >> 32);
        }
        send(2, 1, 0,
             findDataRecord(e.path().filename().string(), isFolder ? 0x10 : 0x20, size, low, high));
    }
    for (const Bytes& extra : m_options.listingExtras) send(2, 1, 0, extra);
    // Parameter 0 without data marks the end of the listing.
    send(2, 0, 0, {});
}

void FileTransferServer::answerDownload(const FileTransferRequest& request) {
    const std::string remote = decode(request.text());
    const std::string element = lastElement(remote);
    std::optional<std::string> folderName = bracketedFolder(element);
    std::error_code ec;
    // A file may itself be named like "[ x ]": with no folder x beside it, the file is sent.
    if (folderName) {
        const std::optional<fs::path> folder = localPath(parentOf(remote) + *folderName);
        const std::optional<fs::path> file = localPath(remote);
        if (!(folder && fs::is_directory(*folder, ec)) && file && fs::is_regular_file(*file, ec)) {
            folderName.reset();
        }
    }
    // "C:\docs\[ pics ]" leads to the folder docs/pics, any other request to the file as named.
    // Folders are served only when the options allow them.
    std::optional<fs::path> local = localPath(folderName ? parentOf(remote) + *folderName : remote);
    const bool readable = local && (folderName ? m_options.folders && fs::is_directory(*local, ec)
                                               : fs::is_regular_file(*local, ec));
    const auto header = [&](const std::string& name, uint64_t size) {
        if (m_options.checksumsFirst) send(12, 0, 0, Bytes(16, 0xC5));
        Bytes data = bytesOf(name);
        // Taken before the high word is appended, so that the length in the header covers the name
        // alone.
        const size_t nameBytes = data.size();
        // The high word travels after the data block, outside the length the header gives; a
        // refusal has none, as x11vnc sends it.
        if (size != kRefused) detail::putU32(data, static_cast<uint32_t>(size >> 32));
        Bytes b = {4, 0, 0};
        detail::putU32(b, static_cast<uint32_t>(size));
        detail::putU32(b, static_cast<uint32_t>(nameBytes));
        b.insert(b.end(), data.begin(), data.end());
        sendRaw(b);
    };
    if (m_options.refuseDownloads || !readable) {
        // A refusal repeats the requested path in the viewer's bytes, with nothing after the comma
        // where the date would be.
        header(request.text() + ",", uint64_t{kRefused});
        return;
    }

    fs::path source = *local;
    std::string name = element;
    if (folderName) {
        // A folder travels as one archive: "pics" is sent as "!UVNCDIR-pics.zip". It is written to
        // the scratch folder so that the code below can send it like an ordinary file.
        name = kFolderPrefix + *folderName + ".zip";
        const Bytes archive = m_options.folderArchive
                                  ? m_options.folderArchive(*folderName)
                                  : buildZip(m_scratch.path() / "download.zip", [&](zip_t* z) {
                                        addFolder(z, *local, m_options.utf8Text);
                                    });
        source = m_scratch.path() / name;
        std::ofstream(source, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(archive.data()),
                   static_cast<std::streamsize>(archive.size()));
    }
    const DownloadBehaviour behaviour = m_options.download;
    // 2^32 + 2^30 bytes are 5 GiB, announced as high word 1 and low word 0x40000000. Only the
    // header claims this size; the chunks still come from the real file.
    const uint64_t size = behaviour == DownloadBehaviour::FiveGiBThenAbort
                              ? (uint64_t{1} << 32) + 0x40000000u
                              : fs::file_size(source);
    // The date is that of the requested file or folder, not of the temporary archive.
    header(name + "," + utcDateText(modificationTime(*local)), size);

    // The viewer acknowledges the header before any chunk; it may abort instead.
    for (;;) {
        const Bytes m = m_session->readClientMessage();
        // Thrown and not returned, because the client is gone and serve() must not go on reading.
        if (m.empty()) throw detail::ConnectionClosed();
        std::optional<FileTransferRequest> next = parse(m);
        if (!next) continue;
        if (next->contentType == 4) {
            record("ack");
            break;
        }
        if (next->contentType == 7 && next->contentParam != 3) {
            record("abort");
            return;
        }
        // Answering another request now would mix its messages into the download, so it waits
        // until serve() gets control back.
        m_heldBack.push_back(std::move(*next));
    }

    std::unique_ptr<std::FILE, FileClose> in(std::fopen(source.c_str(), "rb"));
    if (!in) throw ServerError("cannot read " + source.string());
    switch (behaviour) {
        case DownloadBehaviour::Normal:
        case DownloadBehaviour::RawChunks:
            // sendChunks() returns false when the viewer aborted and has then already sent the
            // closing abort, so no end message may follow.
            if (sendChunks(in.get(), -1)) send(6, 0, 0, {});
            break;
        case DownloadBehaviour::AbortAfterChunks:
        case DownloadBehaviour::FiveGiBThenAbort:
            // Content type 7 sent by the server tells the viewer that the download was aborted on
            // this side.
            if (sendChunks(in.get(), m_options.abortAfterChunks)) send(7, 0, 0, {});
            break;
        case DownloadBehaviour::ChunkNotInflating:
            // Size 1 declares the chunk compressed, so the viewer has to try to inflate this text.
            send(5, 0, 1, bytesOf("this is no zlib stream"));
            send(6, 0, 0, {});
            break;
        case DownloadBehaviour::ShortThenEnd:
            // One chunk holds at most 8192 bytes, so the file must be larger than that for the
            // download to end short.
            if (sendChunks(in.get(), 1)) send(6, 0, 0, {});
            break;
        case DownloadBehaviour::ChunkOfMinusOne:
            // A chunk header whose data length is 0xFFFFFFFF, -1 when read as signed, with no data
            // after it.
            sendRaw({5, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
            break;
        case DownloadBehaviour::ChunkInflatingTooFar: {
            // Twice the normal chunk size once inflated, though only a few bytes on the wire.
            const Bytes zeros(16 * 1024, 0);
            Bytes packed(compressBound(zeros.size()));
            // compress2 takes the room available in this variable and returns the length used,
            // hence the resize afterwards.
            uLongf packedSize = packed.size();
            compress2(packed.data(), &packedSize, zeros.data(), zeros.size(),
                      Z_DEFAULT_COMPRESSION);
            packed.resize(packedSize);
            send(5, 0, 1, packed);
            send(6, 0, 0, {});
            break;
        }
    }
    if (folderName) fs::remove(source, ec);
}

// Sends up to maxChunks chunks, or the rest of the file when that is negative. Returns true at the
// end of the file or at the limit, false when the viewer aborted.
bool FileTransferServer::sendChunks(std::FILE* in, int maxChunks) {
    const bool raw = m_options.download == DownloadBehaviour::RawChunks;
    Bytes buffer(kChunk);
    Bytes packed(compressBound(kChunk));
    for (int sent = 0; maxChunks < 0 || sent < maxChunks; ++sent) {
        // Looked at before each chunk, so that an abort takes effect between two chunks and not
        // only after the whole file.
        if (clientAborted()) {
            send(7, 0, 0, {});  // the viewer then ends the download as failed
            return false;
        }
        const size_t n = std::fread(buffer.data(), 1, kChunk, in);
        if (n == 0) break;
        uLongf packedSize = packed.size();
        // A chunk goes out compressed only if that does not make it longer; data that will not
        // shrink is sent as it is with size 0. The data of a chunk therefore never exceeds 8192
        // bytes.
        const bool compressed = !raw &&
                                compress2(packed.data(), &packedSize, buffer.data(), n,
                                          Z_DEFAULT_COMPRESSION) == Z_OK &&
                                packedSize <= n;
        Bytes b = {5, 0, 0};
        detail::putU32(b, compressed ? 1 : 0);
        detail::putU32(b, static_cast<uint32_t>(compressed ? packedSize : n));
        b.insert(b.end(), compressed ? packed.begin() : buffer.begin(),
                 (compressed ? packed.begin() : buffer.begin()) +
                     static_cast<ptrdiff_t>(compressed ? packedSize : n));
        sendRaw(b);
    }
    return true;
}

// Reads what the viewer sent while a download runs: true on an abort; any other
// file-transfer request is kept for after the download.
bool FileTransferServer::clientAborted() {
    // Reads only while a message is already waiting, so a silent viewer does not hold up the
    // download.
    while (m_session->clientMessagePending()) {
        const Bytes m = m_session->readClientMessage();
        if (m.empty()) throw detail::ConnectionClosed();
        std::optional<FileTransferRequest> request = parse(m);
        if (!request) continue;
        if (request->contentType == 7 && request->contentParam != 3) {
            record("abort");
            return true;
        }
        m_heldBack.push_back(std::move(*request));
    }
    return false;
}

void FileTransferServer::answerOffer(const FileTransferRequest& request) {
    const std::string text = decode(request.text());
    ReceivedOffer offer;
    offer.sizeLow = request.size;
    offer.sizeHigh = request.sizeHigh;
    // The last comma separates the date, because the path may contain commas of its own:
    // "C:\a,b.txt" followed by a comma and a date keeps its full name.
    const size_t comma = text.find_last_of(',');
    offer.path = comma == std::string::npos ? text : text.substr(0, comma);
    if (comma != std::string::npos) offer.date = text.substr(comma + 1);
    {
        // The offer is stored before its event is recorded, so a test that waited for the event
        // finds it in offers().
        std::scoped_lock lock(m_lock);
        m_offers.push_back(offer);
    }
    record("offer " + offer.path);

    const std::string name = lastElement(offer.path);
    // Needs at least one character between prefix and ending: "!UVNCDIR-.zip" names no folder and
    // is taken as a plain file.
    const bool isFolder = m_options.folders && name.rfind(kFolderPrefix, 0) == 0 &&
                          name.size() > kFolderPrefix.size() + 4 &&
                          name.compare(name.size() - 4, 4, ".zip") == 0;
    const std::optional<fs::path> folder = localPath(parentOf(offer.path));
    std::error_code ec;
    // The target's parent folder must already exist, and the name must be a single element that
    // stays in it. An offer whose size field holds the refusal value is turned down as well.
    const bool acceptable = !m_options.refuseUploads && request.size != kRefused && folder &&
                            fs::is_directory(*folder, ec) && !name.empty() && name != "." &&
                            name != ".." && name.find('/') == std::string::npos;
    if (acceptable) {
        // "!UVNCDIR-pics.zip" has 17 characters: without the 9 of the prefix and the 4 of the
        // ending, "pics" is left as the folder to unpack into.
        m_uploadTarget = *folder / (isFolder ? name.substr(kFolderPrefix.size(),
                                                           name.size() - kFolderPrefix.size() - 4)
                                             : name);
        // A file is written in place as it arrives and kept when the viewer aborts, as x11vnc
        // does; a folder's archive is unpacked at its end.
        const fs::path file = isFolder ? m_scratch.path() / "upload" : m_uploadTarget;
        m_uploadFile.reset(std::fopen(file.c_str(), "wb"));
        if (!m_uploadFile) throw ServerError("cannot create the upload's file");
        m_uploadPath = offer.path;
        m_uploadIsFolder = isFolder;
    }
    send(9, 0, acceptable ? 0 : kRefused, withZero(request.text()));
}

void FileTransferServer::receiveChunk(const FileTransferRequest& request) {
    if (!m_uploadFile) throw ServerError("file chunk without an accepted upload");
    ReceivedChunk chunk;
    // For a chunk the size field is only a flag: 0 means raw data, anything else a zlib stream.
    chunk.compressed = request.size != 0;
    chunk.wireBytes = static_cast<uint32_t>(request.data.size());
    const uint8_t* out = request.data.data();
    uLongf n = request.data.size();
    if (chunk.compressed) {
        m_inflated.resize(kMaxInflated);
        // uncompress takes the buffer's capacity in n and returns the inflated length in it. A
        // chunk that would need more than 64 KiB fails like a damaged one and ends the session.
        n = m_inflated.size();
        if (uncompress(m_inflated.data(), &n, request.data.data(), request.data.size()) != Z_OK) {
            throw ServerError("upload chunk does not inflate");
        }
        out = m_inflated.data();
    }
    chunk.rawBytes = static_cast<uint32_t>(n);
    if (std::fwrite(out, 1, n, m_uploadFile.get()) != n) {
        throw ServerError("cannot write the upload");
    }
    // Recorded only after the data was written. No event line is added, so waitForEvent() cannot
    // wait for a chunk.
    std::scoped_lock lock(m_lock);
    m_chunks.push_back(chunk);
}

void FileTransferServer::finishUpload(bool ok) {
    // Closing first flushes what is still buffered, without which extractZip() could read an
    // incomplete archive.
    m_uploadFile.reset();
    const fs::path temp = m_scratch.path() / "upload";
    if (!ok) {
        // Only a folder's archive is removed; a plain file keeps whatever had arrived.
        if (m_uploadIsFolder) fs::remove(temp);
        record("upload aborted");
        return;
    }
    if (m_uploadIsFolder) {
        extractZip(temp, m_uploadTarget);
        fs::remove(temp);
    }
    // Recorded last, so that whoever waits for this event finds the file or the unpacked folder in
    // place.
    record("stored " + m_uploadPath);
}

// The parameter of each answer is that of its command plus 3: 1 gives 4, 4 gives 7 and 5 gives 8.
// Failure is reported in the size field, and the command's text goes back unchanged.
void FileTransferServer::answerCommand(const FileTransferRequest& request) {
    const std::string text = decode(request.text());
    std::error_code ec;
    bool ok = !m_options.failCommands;
    uint16_t answer = 0;
    switch (request.contentParam) {
        case 1: {
            record("mkdir " + text);
            answer = 4;
            const std::optional<fs::path> p = localPath(text);
            // create_directory returns false for a folder that already exists, so creating it a
            // second time is refused.
            ok = ok && p && fs::create_directory(*p, ec);
            break;
        }
        case 4: {
            record("delete " + text);
            answer = 7;
            const std::optional<std::string> folder = bracketedFolder(lastElement(text));
            const std::optional<fs::path> p = localPath(folder ? parentOf(text) + *folder : text);
            // The root itself cannot be deleted, which "C:\" would otherwise ask for. remove_all
            // counts what it removed, so a path that does not exist gives 0 and is refused.
            ok = ok && p && *p != m_options.root && fs::remove_all(*p, ec) > 0;
            break;
        }
        case 5: {
            record("rename " + text);
            answer = 8;
            // The old and the new path arrive in one text split by a star, as in
            // "C:\a.txt*C:\b.txt". Without a star neither path is set and the command fails.
            const size_t star = text.find('*');
            const std::optional<fs::path> from =
                star == std::string::npos ? std::nullopt : localPath(text.substr(0, star));
            const std::optional<fs::path> to =
                star == std::string::npos ? std::nullopt : localPath(text.substr(star + 1));
            if (ok && from && to && *from != m_options.root && fs::exists(*from, ec)) {
                fs::rename(*from, *to, ec);
                ok = !ec;
            } else {
                ok = false;
            }
            break;
        }
        default:
            record("unknown 10/" + std::to_string(request.contentParam));
            // An unknown command is recorded but gets no answer.
            return;
    }
    send(11, answer, ok ? 0 : kRefused, withZero(request.text()));
}

}  // namespace testing_support
