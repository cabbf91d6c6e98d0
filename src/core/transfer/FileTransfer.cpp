/*
 * Carries out the viewer's half of file transfer in message 7: permission, remote listings and
 * commands, one download and one upload. Bytes from the peer enter through handleMessage, whose
 * readers must consume each message exactly or the stream falls out of step. A download moves from
 * startDownload to the file header, the chunks and the end message, which puts the finished file
 * in place. An upload is offered by offerLocalFile, sent by a thread that the peer's answer
 * starts, and completed by the answer to a rename. m_connectionLock guards the connection, m_lock
 * the observer and the state handed between threads, and the observer is called through the UI
 * dispatcher.
 */
#include "core/transfer/FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/platform/Paths.h"
#include "core/rfb/Connection.h"
#include "core/rfb/Transport.h"
#include "core/rfb/ZlibInStream.h"
#include "core/transfer/FolderArchive.h"
#include "core/util/Clock.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "core/util/Log.h"
#include "core/util/TextEncoding.h"
#include "core/util/UiDispatcher.h"

namespace fs = std::filesystem;

namespace transfer {

namespace {

const char* const kTag = "RfbProto";

// Content types of message 7.
enum Content : uint8_t {
    kDirContentRequest = 1,
    kDirPacket = 2,
    kFileTransferRequest = 3,
    kFileHeader = 4,
    kFilePacket = 5,
    kEndOfFile = 6,
    // Used in both directions to stop a transfer, and also sent with kPermissionRequest as its
    // parameter to ask for permission.
    kAbortFileTransfer = 7,
    kFileTransferOffer = 8,
    kFileAcceptHeader = 9,
    kCommand = 10,
    kCommandReturn = 11,
    kFileChecksums = 12,
    kFileTransferAccess = 14,
    kFileTransferSessionStart = 15,
    kFileTransferSessionEnd = 16,
};
// Parameters.
constexpr uint16_t kRequestDirectory = 1, kRequestDrives = 2, kPermissionRequest = 3;
// The parameter tells the parts of a listing apart: the drive list, a folder name or entry record,
// and the end of the listing.
constexpr uint16_t kPacketDrives = 3, kPacketDirectory = 1, kPacketEnd = 0;
// Each answer number on the next line is its command plus 3: mkdir 1 gives 4, delete 4 gives 7,
// rename 5 gives 8.
constexpr uint16_t kCommandMkdir = 1, kCommandDelete = 4, kCommandRename = 5;
constexpr uint16_t kAnswerMkdir = 4, kAnswerDelete = 7, kAnswerRename = 8;

// File bytes read for one upload chunk, before compression.
constexpr size_t kChunkSize = 8192;
// Room for one chunk in the other form: deflated for an upload, inflated for a download. It is
// 8192 + 1024, so even a full chunk that does not compress fits with its few bytes of zlib
// overhead.
constexpr uint32_t kChunkRoom = 9216;
constexpr int64_t kProgressEveryMs = 300;
// The largest name, path or listing record a peer may send; a listing record is about 600
// bytes, a path at most a few KiB.
constexpr int32_t kMaxTextBlock = 64 * 1024;
// The largest chunk: the peers send 8 KiB and at most a little more when compressing.
constexpr int32_t kMaxChunk = 1024 * 1024;
// Data the viewer discards (checksums, unknown contents) is skipped up to this size.
constexpr int32_t kMaxSkipped = 64 * 1024 * 1024;

// The prefixes mark names still in transit: this one a folder's archive, the next one a single
// file. Uploads and downloads both use them.
const std::string kDirPrefix = "!UVNCDIR-";
const std::string kPartPrefix = "!UVNCPFT-";

// "/a/b.txt" gives "b.txt", a path without a slash is returned whole, and "/a/" gives an empty
// name, so callers strip a trailing slash first where one may occur.
std::string lastElement(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
// Keeps the slash, so that a name can be appended directly: "/a/b.txt" gives "/a/", and a bare
// name gives an empty string.
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Removes one occurrence at most, so a later repeat of part inside a name is kept.
std::string eraseFirst(std::string text, const std::string& part) {
    const size_t at = text.find(part);
    if (at != std::string::npos) text.erase(at, part.size());
    return text;
}

// Bytes as ISO-8859-1 text, for what the peers send one character per byte.
std::string latin1(const std::vector<uint8_t>& bytes) {
    return util::decodeText(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                             bytes.size()),
                            util::Charset::Latin1);
}

// Peers may count the terminating zero in the length they send; left in, it would spoil
// comparisons and history lines.
std::string withoutTrailingNul(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// "MM/DD/YYYY" or "MM/DD/YYYY HH:NN", UTC, as seconds since 1970.
std::optional<time_t> parseHeaderDate(const std::string& text) {
    // tail catches text after the minutes. A bare date converts 3 fields and a full one 5; an hour
    // without minutes gives 4 and "03/05/2024 10:20x" gives 6, and both are rejected.
    int month = 0, day = 0, year = 0, hour = 0, minute = 0;
    char tail = 0;
    const int n = std::sscanf(text.c_str(), "%2d/%2d/%4d %2d:%2d%c", &month, &day, &year, &hour,
                              &minute, &tail);
    if (n != 3 && n != 5) return std::nullopt;
    // The day is checked against 31 whatever the month. timegm carries a surplus over, so
    // 02/30/2024 becomes 1 March 2024.
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1601 || hour > 23 ||
        minute > 59 || hour < 0 || minute < 0) {
        return std::nullopt;
    }
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC, where
    // mktime would apply the local zone.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return timegm(&tm);
}

// ",MM/DD/YYYY HH:NN" in UTC; the date alone at exactly midnight.
std::string offerDateSuffix(time_t modified) {
    // 5 March 2024 at 10:20:45 gives ",03/05/2024 10:20", the seconds being dropped. At exactly
    // 00:00:00 it gives ",03/05/2024", while 00:00:30 still writes the time as 00:00.
    std::tm tm{};
    gmtime_r(&modified, &tm);
    char text[64];
    if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0) {
        std::snprintf(text, sizeof text, ",%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_year + 1900);
    } else {
        std::snprintf(text, sizeof text, ",%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
    }
    return text;
}

// A zero or negative denominator gives 0, which covers the percentage of an empty file and the
// speed before any time has passed.
int64_t roundedRatio(int64_t numerator, int64_t denominator) {
    if (denominator <= 0) return 0;
    return std::llround(static_cast<double>(numerator) / static_cast<double>(denominator));
}

// Each byte is widened to uint32_t before its shift, because shifting an int by 24 could reach the
// sign bit. Bytes 01 02 00 00 give 513.
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Checks a length before anything is allocated or read for it. The throw leaves the body unread,
// so the caller cannot go on reading from this stream. A negative value is shown unsigned: -1
// appears as 4294967295.
int32_t readLength(rfb::Transport& in, int32_t limit, const char* what) {
    const int32_t length = in.readInt();
    if (length < 0 || length > limit) {
        throw util::Error("File transfer: " + std::string(what) + " of " +
                              std::to_string(static_cast<uint32_t>(length)) +
                              " bytes is too large",
                          util::ErrorKind::ProtocolViolation);
    }
    return length;
}

// The caller must have checked length, normally through readLength, since a negative one would
// become a huge size here. Zero gives an empty block without touching the transport.
std::vector<uint8_t> readBlock(rfb::Transport& in, int32_t length) {
    std::vector<uint8_t> block(static_cast<size_t>(length));
    if (length > 0) in.readBytes(block.data(), block.size());
    return block;
}

}  // namespace

// --- Texts ----------------------------------------------------------------------------------

std::string sizeText(uint64_t bytes, int decimals) {
    static const char* const kUnits[] = {"Bytes", "KB", "MB", "GB", "TB",
                                         "PB",    "EB", "ZB", "YB"};
    // Divides by 1024 until the value is below it or the last unit is reached. 1536 with one
    // decimal gives "1.5 KB"; 1048575 stays in KB and rounds up to "1024 KB". Below 1024 the exact
    // byte count is printed.
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 8) {
        value /= 1024;
        ++unit;
    }
    if (unit == 0) return std::to_string(bytes) + " Bytes";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string number = text;
    // Trailing zeros go only when there is a decimal point: "100.0" becomes "100", but a "100"
    // printed with no decimals must keep its zeros.
    if (number.find('.') != std::string::npos) {
        while (!number.empty() && number.back() == '0') number.pop_back();
        if (!number.empty() && number.back() == '.') number.pop_back();
    }
    return number + " " + kUnits[unit];
}

// Keeps both ends of the name around " ... ". A limit of 80 gives halves of (80 - 5) / 2 = 37, so
// the result is 79 bytes long. Lengths are in bytes, and maxLength must be at least 5 because the
// subtraction is unsigned.
std::string shortenFileName(const std::string& name, size_t maxLength) {
    if (name.size() <= maxLength) return name;
    const size_t half = (maxLength - 5) / 2;
    return name.substr(0, half) + " ... " + name.substr(name.size() - half);
}

double listingTime(uint32_t lowWord, uint32_t highWord) {
    // A non-zero high word means a Windows file time, in 100 ns steps since 1601. With a zero high
    // word such a time would lie within about 430 seconds of the start of 1601, so the low word is
    // taken as Unix seconds instead.
    if (highWord != 0) {
        const uint64_t fileTime = uint64_t{highWord} << 32 | lowWord;
        // 11644473600 is the number of seconds from 1601 to 1970, and 25569 the number of days
        // from 1899-12-30 to 1970. A file time of 116444736000000000 therefore becomes 25569 days,
        // then shifted from UTC to local time like the other branch.
        const int64_t seconds = static_cast<int64_t>(fileTime / 10000000) - 11644473600LL;
        return static_cast<double>(seconds) / 86400.0 + 25569.0 +
               util::utcOffsetHours() * util::kOneHour;
    }
    const time_t seconds = static_cast<time_t>(lowWord);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return util::encodeDateTime({tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, 0});
}

// --- State of one download and one upload ---------------------------------------------------

struct FileTransfer::Download {
    std::string receivePath;  // the temporary file ("!UVNCPFT-" or "!UVNCDIR-" name)
    std::string finalPath;    // where the file or folder goes; the window's lines name it
    bool folder = false;
    bool replace = false;     // the user agreed to replace what finalPath holds
    // -1 while no file is open; closeFile restores that value.
    int fd = -1;
    // What the header promised. endOfReceive compares it with written, and a difference in either
    // direction fails the download.
    uint64_t announcedSize = 0;
    uint64_t written = 0;
    int64_t progressBytes = 0;
    int64_t progressStartMs = 0;
    int64_t chunks = 0;
    std::optional<time_t> modified;
    // Set once the peer's file header has been matched to this download; endOfReceive does not
    // finish a download without it.
    bool headerSeen = false;
    // Reset before each compressed chunk, because each one is a complete zlib stream of its own.
    rfb::InflateRecord inflater;
    std::vector<uint8_t> chunk;
    std::vector<uint8_t> inflated = std::vector<uint8_t>(kChunkRoom);

    // May be called repeatedly: fd goes back to -1, so the destructor cannot close a descriptor
    // number that has since been given to another file.
    void closeFile() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Errors are ignored, as the file may never have been created.
    void removeFile() {
        closeFile();
        std::error_code ec;
        fs::remove(receivePath, ec);
    }
    // Closes the file but does not delete it. A path that gives a download up after the file was
    // created has to call removeFile itself.
    ~Download() { closeFile(); }
};

// --- Construction and the session -----------------------------------------------------------

FileTransfer::FileTransfer(util::UiDispatcher& ui, util::Clock& clock)
    : m_ui(ui), m_clock(clock), m_alive(std::make_shared<FileTransfer*>(this)) {}

FileTransfer::~FileTransfer() {
    // The abort flag and the missing observer each make sendChunks stop after its current chunk,
    // so both are set before the join. Joining here, in the body, keeps every member alive until
    // the upload thread has finished with them.
    m_abort = true;
    {
        std::scoped_lock lock(m_lock);
        m_observer = nullptr;
    }
    if (m_sendTask.joinable()) m_sendTask.join();
}

void FileTransfer::sessionReady(rfb::Connection& rfb) {
    {
        std::scoped_lock lock(m_lock);
        m_desktopName = rfb.desktopName;
    }
    m_desktopUnix = rfb.desktopUnix.load();
    m_serverMajor = rfb.serverMajor;
    // UltraVNC servers announce RFB 3.4, 3.6, 3.14 or 3.16; x11vnc announces 3.6 only while
    // its file transfer is on and 3.8 otherwise, and it drops a viewer that asks regardless.
    const int32_t minor = rfb.serverMinor;
    m_offered = rfb.serverMajor == 3 && (minor == 4 || minor == 6 || minor == 14 || minor == 16);
    // The connection is published last, so that a send that finds it also finds the peer's version
    // and type already set.
    std::scoped_lock lock(m_connectionLock);
    m_rfb = &rfb;
    m_connected = true;
}

void FileTransfer::sessionEnded() {
    // Only the first end is recorded; droppedWhenAsked measures from the first request to this
    // moment.
    if (m_sessionEndMs == kNotYet) m_sessionEndMs = m_clock.nowMs();
    {
        // Waits for a chunk being written; the session has closed the socket, so it ends.
        std::scoped_lock lock(m_connectionLock);
        // From here on send returns false and an upload thread stops at its next chunk, so nothing
        // uses the connection after the session has let it go.
        m_rfb = nullptr;
        m_connected = false;
    }
    m_abort = true;
    // A download cut off by the end of the session leaves nothing behind.
    if (m_download) {
        // The partial file is removed and the line built while m_download still exists; the flags
        // are settled before the observer hears of the failure.
        m_download->removeFile();
        const std::string line = " > Error - File: <" + m_download->finalPath +
                                 "> not correctly received from Remote Machine (the "
                                 "connection has ended)";
        m_download.reset();
        m_receiveError = true;
        m_receiveRunning = false;
        notify([&line](TransferObserver& o) {
            o.showStatus(" > Error - File NOT received");
            o.addHistory(line);
            o.transferEnded(false);
        });
    }
    // An upload waiting for the peer to rename it into place never gets there.
    if (m_awaitRename.exchange(false)) reportUpload(false);
}

void FileTransfer::setObserver(TransferObserver* observer) {
    std::scoped_lock lock(m_lock);
    m_observer = observer;
}

std::string FileTransfer::desktopName() const {
    std::scoped_lock lock(m_lock);
    return m_desktopName;
}

void FileTransfer::notify(const std::function<void(TransferObserver&)>& call) {
    // The callbacks passed in capture their callers' locals by reference, so this relies on sync
    // returning only after they have run. m_lock is released before the observer is called, which
    // lets it call back into methods that take the lock.
    m_ui.sync([this, &call] {
        TransferObserver* observer = nullptr;
        {
            std::scoped_lock lock(m_lock);
            observer = m_observer;
        }
        if (observer != nullptr) call(*observer);
    });
}

void FileTransfer::notifyLater(std::function<void(TransferObserver&)> call) {
    // Used for upload reports, which come from the upload thread among others. Waiting for the UI
    // there could deadlock with a destructor that joins that thread, so the call is posted and
    // must own what it captures. The weak pointer makes it do nothing once the FileTransfer is
    // gone.
    std::weak_ptr<FileTransfer*> alive = m_alive;
    m_ui.post([alive, call = std::move(call)] {
        const auto self = alive.lock();
        if (!self) return;
        // Locking the pointer keeps the shared cell alive, not the FileTransfer it points to, so
        // the object must not be destroyed while a posted call is running.
        FileTransfer& ft = **self;
        TransferObserver* observer = nullptr;
        {
            std::scoped_lock lock(ft.m_lock);
            observer = ft.m_observer;
        }
        if (observer != nullptr) call(*observer);
    });
}

// --- Writing --------------------------------------------------------------------------------

std::vector<uint8_t> FileTransfer::encodeText(const std::string& text, bool unixPeer) {
    // A Unix peer gets the UTF-8 text as it is. Another peer gets one byte per character, and
    // plain ASCII needs no conversion because both forms agree.
    std::string bytes;
    if (unixPeer) {
        util::logLine('v', kTag, "writeRfbFileTransferMsg: using getBytes(UTF-8)");
        bytes = text;
    } else if (std::any_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        util::logLine('v', kTag, "writeRfbFileTransferMsg: using getBytes(ISO-8859-1)");
        bytes = util::encodeText(text, util::Charset::Latin1);
    } else {
        bytes = text;
    }
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    // The terminating zero counts in the length that goes on the wire, so an empty text is sent as
    // one byte.
    out.push_back(0);
    return out;
}

// Message 7 as the viewer writes it: type, content type, parameter (low byte, then 0), size
// and length big-endian, then the data.
std::vector<uint8_t> FileTransfer::message(uint8_t contentType, uint16_t contentParam,
                                           int64_t size, int32_t length,
                                           const std::vector<uint8_t>& data) {
    // Deleting "C:\a" gives 07 0A 04 00, a size of 00 00 00 00, a length of 00 00 00 05, then the
    // four characters and their zero. length is written as given, independently of data, so a
    // chunk's header can be built with empty data and its payload written separately.
    std::vector<uint8_t> msg(12 + data.size());
    msg[0] = 7;
    msg[1] = contentType;
    msg[2] = static_cast<uint8_t>(contentParam & 0xff);
    msg[3] = 0;
    // Only the low 32 bits of size fit here. The upload offer sends the high word itself, after
    // the message.
    const auto size32 = static_cast<uint32_t>(size);
    const auto length32 = static_cast<uint32_t>(length);
    for (int i = 0; i < 4; ++i) {
        msg[4 + i] = static_cast<uint8_t>(size32 >> (24 - 8 * i));
        msg[8 + i] = static_cast<uint8_t>(length32 >> (24 - 8 * i));
    }
    std::copy(data.begin(), data.end(), msg.begin() + 12);
    return msg;
}

// Holds m_connectionLock for the whole write, so sessionEnded cannot withdraw the connection in
// the middle. A caller that already holds the lock uses sendLocked. A given text replaces length
// with its encoded size. False means there was no connection or it is now disconnected; true does
// not mean that the peer has acted.
bool FileTransfer::send(uint8_t contentType, uint16_t contentParam, int64_t size,
                        const std::string* text, int32_t length, bool takeLock) {
    std::scoped_lock lock(m_connectionLock);
    if (m_rfb == nullptr || !m_rfb->transport) return false;
    std::vector<uint8_t> data;
    if (text != nullptr) {
        data = encodeText(*text, m_rfb->desktopUnix);
        length = static_cast<int32_t>(data.size());
    }
    m_rfb->transport->write(message(contentType, contentParam, size, length, data), 7, takeLock);
    return !m_rfb->transport->isDisconnected;
}

// --- Window operations ----------------------------------------------------------------------

void FileTransfer::requestPermission() {
    // Clears what an earlier windowClosed left behind, so that the window can be opened again in
    // the same session.
    m_initialised = true;
    m_abort = false;
    m_closed = false;
    // The time of the first request that was sent is kept; later requests do not move it.
    if (send(kAbortFileTransfer, kPermissionRequest, 0, nullptr, 0, true) &&
        m_firstRequestMs == kNotYet)
        m_firstRequestMs = m_clock.nowMs();
}

bool FileTransfer::droppedWhenAsked() const {
    // True when the session ended within 3 seconds of the first request and no message 7 had come
    // from the peer. Asked at 10000 and ended at 12500 counts; ended at 13001 does not.
    constexpr int64_t kDropWithinMs = 3000;
    const int64_t asked = m_firstRequestMs;
    const int64_t ended = m_sessionEndMs;
    return asked != kNotYet && ended != kNotYet && !m_partnerAnswered &&
           ended - asked <= kDropWithinMs;
}

void FileTransfer::startSession() {
    if (m_serverMajor >= 3) send(kFileTransferSessionStart, 0, 0, nullptr, 0, true);
}

void FileTransfer::windowClosed() {
    // m_abort stops whatever is running. The session end is sent only after a permission request,
    // and clearing m_initialised makes a second close send nothing.
    m_closed = true;
    m_abort = true;
    if (m_initialised && m_serverMajor >= 3) {
        send(kFileTransferSessionEnd, 0, 0, nullptr, 0, true);
    }
    m_initialised = false;
}

void FileTransfer::readDriveList() {
    // The answer arrives later as a directory packet with the drives parameter; see
    // readListingPacket.
    send(kDirContentRequest, kRequestDrives, 0, nullptr, 0, true);
    util::logLine('v', kTag, "readServerDriveListCnt = 0 ");
}

void FileTransfer::readDirectory(const std::string& remotePath) {
    // The answer is a series of directory packets: the folder's name, one record for each entry,
    // then an end packet.
    send(kDirContentRequest, kRequestDirectory, 0, &remotePath, 0, true);
}

void FileTransfer::createRemoteDirectory(const std::string& remotePath) {
    send(kCommand, kCommandMkdir, 0, &remotePath, 0, true);
}

void FileTransfer::deleteRemote(const std::string& remotePath) {
    send(kCommand, kCommandDelete, 0, &remotePath, 0, true);
}

void FileTransfer::renameRemote(const std::string& oldPath, const std::string& newPath) {
    // Both paths travel in one text joined by "*", a character that Windows does not allow in file
    // names. The peer's answer is matched against the same joined form for an upload's own rename.
    const std::string text = oldPath + "*" + newPath;
    send(kCommand, kCommandRename, 0, &text, 0, true);
}

// --- Incoming messages ----------------------------------------------------------------------

void FileTransfer::handleMessage(int32_t /*type*/, rfb::Connection& rfb) {
    // Any message 7 counts as an answer, a refusal included, so droppedWhenAsked is false from
    // here on.
    m_partnerAnswered = true;
    rfb::Transport& in = *rfb.transport;
    // The reading starts at the content type, the message type having been consumed already. The
    // parameter has its low byte first, although the size and length after it are big-endian. Each
    // case below must read that size, that length and the body.
    const uint8_t contentType = in.readByte();
    const uint8_t paramLow = in.readByte();
    const uint8_t paramHigh = in.readByte();
    const int32_t param = paramLow | paramHigh << 8;
    switch (contentType) {
        case kDirPacket:
            readListingPacket(rfb, param);
            break;
        case kFileHeader:
            readFileHeader(rfb);
            break;
        case kFilePacket:
            readFileChunk(rfb);
            break;
        case kEndOfFile:
            endOfReceive(rfb, true);
            break;
        case kAbortFileTransfer: {
            auto flag = [](bool b) { return b ? "True" : "False"; };
            util::logLine('v', kTag,
                          std::string("rfbAbortFileTransfer: fFileReceptionRunning=") +
                              flag(m_receiveRunning) + " fAbort=" + flag(m_abort) +
                              " fFileReceptionError=" + flag(m_receiveError));
            // Both branches consume the rest of the message: endOfReceive calls skipRest itself
            // before it fails the download.
            if (m_receiveRunning && m_download) {
                endOfReceive(rfb, false);
            } else {
                skipRest(in);
            }
            break;
        }
        case kFileAcceptHeader:
            readUploadAnswer(rfb);
            break;
        case kCommandReturn:
            readCommandAnswer(rfb, param);
            break;
        case kFileChecksums:
            skipRest(in);
            break;
        case kFileTransferAccess:
            readPermission(rfb);
            break;
        default:
            // Every message 7 carries a size, a length and that many bytes: an unknown one is
            // skipped whole, so that the stream stays in step.
            util::logLine('v', kTag, "ContentType: " + std::to_string(contentType));
            skipRest(in);
            break;
    }
}

// Must be called while the size and length are still unread, directly after the parameter.
void FileTransfer::skipRest(rfb::Transport& in) {
    in.readInt();
    const int32_t length = readLength(in, kMaxSkipped, "a message");
    if (length > 0) in.skipBytes(length);
}

void FileTransfer::readPermission(rfb::Connection& rfb) {
    rfb::Transport& in = *rfb.transport;
    const int32_t size = in.readInt();
    const int32_t length = readLength(in, kMaxSkipped, "the permission answer");
    if (length > 0) in.skipBytes(length);
    // A size of -1 is the refusal and any other value grants access. The body is skipped in both
    // cases before acting on it.
    if (size == -1) {
        m_allowed = false;
        notify([](TransferObserver& o) { o.permissionAnswered(false); });
        return;
    }
    m_allowed = true;
    // The session start goes out before the first request made within it.
    startSession();
    readDriveList();
    notify([](TransferObserver& o) {
        o.showStatus("Connected...");
        o.permissionAnswered(true);
    });
}

void FileTransfer::readListingPacket(rfb::Connection& rfb, int32_t param) {
    rfb::Transport& in = *rfb.transport;
    if (param == kPacketDrives) {
        in.readInt();
        const std::vector<uint8_t> bytes =
            readBlock(in, readLength(in, kMaxTextBlock, "the drive list"));
        std::string drives;
        // Zero bytes between the entries are dropped, so "C:l", 0, "D:c", 0 becomes "C:lD:c".
        for (const uint8_t b : bytes) {
            if (b != 0) drives += static_cast<char>(b);
        }
        // Drive letters, colons and type letters are ASCII; anything else is dropped.
        drives.erase(std::remove_if(drives.begin(), drives.end(),
                                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
                     drives.end());
        notify([&drives](TransferObserver& o) { o.remoteDrives(drives); });
        return;
    }
    if (param == kPacketEnd) {
        skipRest(in);
        // The collected entries are taken into locals and the members emptied, so the next listing
        // starts afresh even if the observer asks for it during the callback.
        std::vector<RemoteEntry> folders = std::move(m_folders);
        std::vector<RemoteEntry> files = std::move(m_files);
        m_folders.clear();
        m_files.clear();
        m_inListing = false;
        const std::string note = keptArchiveNote(files);
        notify([&folders, &files, &note](TransferObserver& o) {
            o.remoteListing(folders, files);
            if (!note.empty()) o.addHistory(note);
        });
        return;
    }
    if (param != kPacketDirectory) {
        util::logLine('v', kTag, "ContentParam: " + std::to_string(param));
        skipRest(in);
        return;
    }
    in.readInt();
    const int32_t length = readLength(in, kMaxTextBlock, "a listing record");
    const std::vector<uint8_t> block = readBlock(in, length);
    // The first packet of a listing carries the folder's name and the following ones its entries;
    // m_inListing tells which is due. An empty first packet means the drive cannot be read, and
    // the flag then stays false so that the next packet is again taken as a folder name.
    if (!m_inListing) {
        if (length == 0) {
            util::logLine('v', kTag, "Remote Drive unavailable");
            notify([](TransferObserver& o) {
                o.showStatus(
                    " > WARNING - Remote Drive unavailable (possibly restricted access or media "
                    "not present)");
                o.addHistory(" > WARNING: Remote Drive unavailable.");
            });
            return;
        }
        m_inListing = true;
        m_folders.clear();
        m_files.clear();
        const std::string_view raw(reinterpret_cast<const char*>(block.data()), block.size());
        std::string name = util::decodeText(
            raw, rfb.desktopUnix ? util::Charset::Utf8 : util::Charset::Latin1);
        if (!name.empty() && name.back() == '\0') name.pop_back();
        m_listingFolder = name;
        notify([&name](TransferObserver& o) { o.remoteFolderName(name); });
        return;
    }
    // A Windows find-data record: attributes, three times, sizes, reserved, then the name.
    constexpr size_t kNameOffset = 44;
    if (block.size() < kNameOffset) {
        util::logLine('v', kTag, "Listing record of " + std::to_string(block.size()) +
                                     " bytes ignored");
        return;
    }
    // All fields are little-endian. Attributes are at 0, the three times at 4, 12 and 20, of which
    // the last is the write time, the size's high word at 28 and its low word at 32, then two
    // reserved words up to the name at 44.
    const uint32_t attributes = le32(block.data());
    const uint32_t writeLow = le32(block.data() + 20);
    const uint32_t writeHigh = le32(block.data() + 24);
    const uint32_t sizeHigh = le32(block.data() + 28);
    const uint32_t sizeLow = le32(block.data() + 32);
    // The name ends at the first zero, or at the end of the record when there is none, so the
    // search never leaves the block.
    const auto nameEnd = std::find(block.begin() + kNameOffset, block.end(), uint8_t{0});
    std::vector<uint8_t> nameBytes(block.begin() + kNameOffset, nameEnd);
    if (nameBytes.empty()) return;
    // The zero is added only for the encoding guess and removed again. The view below is taken
    // after that, because growing the vector may move its bytes.
    nameBytes.push_back(0);
    const std::string kind = rfb::Connection::guessEncoding(nameBytes);
    nameBytes.pop_back();
    const std::string_view raw(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size());
    if (kind != "ASCII") {
        std::string asChars;
        for (const uint8_t b : nameBytes) asChars += static_cast<char>(b);
        util::logLine('v', kTag,
                      "guess: " + kind + "\t" + util::decodeText(asChars, util::Charset::Latin1));
    }
    RemoteEntry entry;
    entry.name =
        util::decodeText(raw, kind == "UTF-8" ? util::Charset::Utf8 : util::Charset::Latin1);
    // 0x10 is the Windows directory attribute.
    entry.folder = (attributes & 0x10) != 0;
    // A high word of 1 with a low word of 0 is 4 GiB.
    entry.size = uint64_t{sizeHigh} << 32 | sizeLow;
    entry.modified = listingTime(writeLow, writeHigh);
    (entry.folder ? m_folders : m_files).push_back(std::move(entry));
}

void FileTransfer::readCommandAnswer(rfb::Connection& rfb, int32_t param) {
    rfb::Transport& in = *rfb.transport;
    // Tested before the size is read, because skipRest expects to read it itself.
    if (param != kAnswerMkdir && param != kAnswerDelete && param != kAnswerRename) {
        util::logLine('v', kTag, "ContentParam: " + std::to_string(param));
        skipRest(in);
        return;
    }
    const int32_t ret = in.readInt();
    const std::vector<uint8_t> bytes =
        readBlock(in, readLength(in, kMaxTextBlock, "a command answer"));
    std::string name = withoutTrailingNul(answerText(bytes, rfb.desktopUnix));
    const bool failed = ret == -1;
    // The answers to an upload's own rename and clean-up are not the user's commands.
    if (param == kAnswerRename && m_awaitRename && name == m_sendTemp + "*" + m_sendFinal &&
        m_awaitRename.exchange(false)) {
        // Taking m_awaitRename by exchange lets just one party report the upload: this answer,
        // sendTask when the rename could not be sent, or sessionEnded.
        if (failed) {
            util::logLine('e', kTag, "The partner did not rename " + name);
            removeRemoteTemporary();
        }
        reportUpload(!failed);
        return;
    }
    if (param == kAnswerDelete && m_awaitCleanup && name == m_sendTemp &&
        m_awaitCleanup.exchange(false)) {
        // The clean-up result goes only to the log, as the upload itself is reported separately.
        util::logLine('v', kTag, (failed ? "Could not remove " : "Removed ") + name);
        return;
    }
    std::string line;
    bool refresh = false;
    if (param == kAnswerDelete) {
        // A folder is named in the form "[ name ]", so "C:\[ a ]" is shown as "C:\a".
        name = eraseFirst(eraseFirst(name, "[ "), " ]");
        line = failed ? " > ERROR Could not Delete File On Remote Machine: " + name
                      : " > Deleted File On Remote Machine: " + name;
    } else if (param == kAnswerRename) {
        refresh = true;
        line = failed ? " > ERROR Could not Rename File On Remote Machine: " + name
                      : " > Renamed File On Remote Machine: " + name;
    } else {
        refresh = true;
        line = failed ? " > ERROR Could not Create Directory on Remote Machine: " + name
                      : " > Created Directory on Remote Machine: " + name;
    }
    notify([&line, refresh](TransferObserver& o) {
        if (refresh) o.refreshRemoteFolder();
        o.addHistory(line);
        o.commandAnswered(line.find("ERROR") == std::string::npos);
    });
}

std::string FileTransfer::keptArchiveNote(const std::vector<RemoteEntry>& files) {
    ArchiveCheck check;
    {
        std::scoped_lock lock(m_lock);
        // The two folder names may differ in their trailing backslash, so "C:\in\" and "C:\in"
        // have to compare as equal.
        auto trimmed = [](std::string path) {
            while (!path.empty() && path.back() == '\\') path.pop_back();
            return path;
        };
        if (m_archiveCheck.archive.empty() ||
            trimmed(m_archiveCheck.remoteFolder) != trimmed(m_listingFolder)) {
            return {};
        }
        // The check is used up by the first listing of the upload's folder. Listings of other
        // folders returned above and leave it waiting.
        check = std::exchange(m_archiveCheck, {});
    }
    const bool kept = std::any_of(files.begin(), files.end(), [&](const RemoteEntry& e) {
        return e.name == check.archive;
    });
    if (!kept) return {};
    return " > Note: the partner keeps the folder <" + check.localFolder + "> as the archive " +
           check.archive + " (it does not unpack folders)";
}

std::string FileTransfer::answerText(const std::vector<uint8_t>& bytes, bool unixPeer) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A Unix desktop names its files in UTF-8; the other peers one byte per character.
    if (unixPeer) {
        // guessEncoding is given a zero-terminated copy. Even from a Unix desktop, bytes that it
        // takes for ISO-8859-1 fall through to the conversion below.
        std::vector<uint8_t> terminated(bytes);
        terminated.push_back(0);
        if (rfb::Connection::guessEncoding(terminated) != "ISO-8859-1") {
            return util::decodeText(raw, util::Charset::Utf8);
        }
    }
    return latin1(bytes);
}

// --- Download -------------------------------------------------------------------------------

void FileTransfer::requestRemoteFile(const std::string& remotePath, const std::string& localPath,
                                     bool replace) {
    startDownload(remotePath, localPath, false, replace);
}

void FileTransfer::requestRemoteFolder(const std::string& remotePath, const std::string& localPath,
                                       bool replace) {
    // The peer sends a folder as an archive when its name is asked for as "[ name ]".
    const size_t cut = remotePath.find_last_of("\\/");
    // Either separator is accepted: "C:\docs\a" is asked for as "C:\docs\[ a ]", and a path
    // without a separator is bracketed whole.
    const size_t at = cut == std::string::npos ? 0 : cut + 1;
    startDownload(remotePath.substr(0, at) + "[ " + remotePath.substr(at) + " ]", localPath, true,
                  replace);
}

// Only prepares and asks. The Download waits in m_pendingDownload until the peer's header arrives,
// and no file is created before then.
void FileTransfer::startDownload(const std::string& wirePath, const std::string& localPath,
                                 bool folder, bool replace) {
    m_receiveRunning = true;
    m_receiveError = false;
    m_abort = false;
    auto download = std::make_unique<Download>();
    download->folder = folder;
    download->replace = replace;
    download->finalPath = localPath;
    // The temporary file lies in the target folder, so the final rename stays within one file
    // system. "/home/u/a.txt" is received as "/home/u/!UVNCPFT-a.txt".
    const std::string localName = lastElement(localPath);
    download->receivePath = folderOf(localPath) + (folder ? kDirPrefix : kPartPrefix) + localName;
    // Checked before anything is sent, so a name that isSafeName rejects neither reaches the peer
    // nor creates a file.
    if (!isSafeName(localName)) {
        m_receiveRunning = false;
        m_receiveError = true;
        const std::string line = " > Error - File: <" + wirePath +
                                 "> not received: its name is not a safe local file name";
        notify([&line](TransferObserver& o) {
            o.showStatus(" > Error - File NOT received");
            o.addHistory(line);
            o.transferEnded(false);
        });
        return;
    }
    {
        // Handed over under m_lock because readFileHeader takes it while handling an incoming
        // message.
        std::scoped_lock lock(m_lock);
        m_pendingDownload = std::move(download);
    }
    if (!send(kFileTransferRequest, 0, 1, &wirePath, 0, true)) {
        m_receiveRunning = false;
        m_receiveError = true;
    }
}

void FileTransfer::readFileHeader(rfb::Connection& rfb) {
    rfb::Transport& in = *rfb.transport;
    notify([](TransferObserver& o) { o.transferStarted(); });
    // The size comes in two parts, its low word before the name and its high word after it.
    const auto sizeLow = static_cast<uint32_t>(in.readInt());
    const std::vector<uint8_t> nameBytes =
        readBlock(in, readLength(in, kMaxTextBlock, "a file name"));
    // A refusal (size -1) ends after the name: the peers send no high word with it, and
    // waiting for one would swallow the next message. (A zero word from a peer that did send
    // one reads as an empty framebuffer update.)
    const bool refused = sizeLow == 0xFFFFFFFFu;
    const auto sizeHigh = refused ? uint32_t{0} : static_cast<uint32_t>(in.readInt());
    const std::string name = withoutTrailingNul(latin1(nameBytes));
    std::optional<time_t> modified;
    // The date follows the last comma, as in "a.txt,03/05/2024 10:20". If the comma belongs to the
    // name itself, parsing what follows normally fails and no date is set.
    const size_t comma = name.find_last_of(',');
    if (comma != std::string::npos) modified = parseHeaderDate(name.substr(comma + 1));

    {
        std::scoped_lock lock(m_lock);
        m_download = std::move(m_pendingDownload);
    }
    if (!m_download) {
        // A file nobody asked for is refused.
        util::logLine('v', kTag, "Unrequested file header refused: " + name);
        send(kAbortFileTransfer, 0, 0, nullptr, 0, true);
        return;
    }
    Download& d = *m_download;
    d.headerSeen = true;
    d.progressBytes = 0;
    d.progressStartMs = m_clock.nowMs();
    d.modified = modified;
    // Nothing has been created on disk yet, so dropping the Download is enough.
    if (refused) {
        m_download.reset();
        m_receiveRunning = false;
        m_receiveError = true;
        notify([](TransferObserver& o) {
            o.showStatus("Remote file not available for reading.");
            o.addHistory(" > Error - Remote file not available for reading.");
            o.transferEnded(false);
        });
        return;
    }
    d.announcedSize = uint64_t{sizeHigh} << 32 | sizeLow;
    const std::string status = "Received: 0 bytes of " + std::to_string(d.announcedSize) + " bytes";
    notify([&status](TransferObserver& o) { o.showStatus(status); });
    d.written = 0;
    d.chunks = 0;
    // Tells the peer to go ahead. If the local file then cannot be opened, an abort follows.
    send(kFileHeader, 0, 0, nullptr, 0, true);
    // The temporary file is new: a link or file of that name is removed first, never followed.
    std::error_code ec;
    fs::remove(d.receivePath, ec);
    // O_EXCL makes the open fail if the name has reappeared since the removal, and O_CLOEXEC keeps
    // the descriptor out of child processes.
    d.fd = ::open(d.receivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0666);
    if (d.fd < 0) {
        // errno is saved first, because building the text and sending may change it.
        const int error = errno;
        const std::string line =
            " > ERROR opening Local File: <" + d.finalPath + ">: " + std::strerror(error);
        m_receiveError = true;
        m_receiveRunning = false;
        send(kAbortFileTransfer, 0, 0, nullptr, 0, true);
        // The peer's end or abort message that follows is then skipped.
        m_download.reset();
        notify([&line](TransferObserver& o) {
            o.addHistory(line);
            o.transferEnded(false);
        });
    }
}

// Ends the current download as failed at once: the peer is told (7), the partial file goes,
// and whatever the peer still sends for it (some peers send nothing more) is skipped.
void FileTransfer::failDownload(const std::string& reason) {
    // Takes ownership, so the Download is destroyed on return. Callers must return at once and no
    // longer use their reference to it, and m_download must not be null.
    std::unique_ptr<Download> d = std::move(m_download);
    send(kAbortFileTransfer, 0, 0, nullptr, 0, true);
    d->removeFile();
    util::logLine('e', kTag, "File Receiving failed: " + reason);
    const std::string line = " > Error - File: <" + d->finalPath +
                             "> not correctly received from Remote Machine (" + reason + ")";
    m_receiveError = true;
    m_receiveRunning = false;
    notify([&line](TransferObserver& o) {
        o.showStatus(" > Error - File NOT received");
        o.addHistory(line);
        o.transferEnded(false);
    });
}

void FileTransfer::readFileChunk(rfb::Connection& rfb) {
    rfb::Transport& in = *rfb.transport;
    // The size field of a chunk is only a flag here: non-zero means compressed. The length gives
    // the bytes that follow.
    const bool compressed = in.readInt() != 0;
    const int32_t length = in.readInt();
    if (length < 0 || length > kMaxChunk || !m_download || m_download->fd < 0 ||
        m_receiveError) {
        // Two limits apply. Up to 64 MiB an unwanted chunk is skipped and the stream stays in
        // step; a negative or larger length ends the session's reading with an error.
        if (length < 0 || length > kMaxSkipped) {
            throw util::Error("File transfer: a chunk of " +
                                  std::to_string(static_cast<uint32_t>(length)) +
                                  " bytes is too large",
                              util::ErrorKind::ProtocolViolation);
        }
        // Not expected, or too large to be a chunk: skipped, and the download fails.
        in.skipBytes(length);
        if (m_download && m_download->fd >= 0 && !m_receiveError) {
            failDownload("a chunk of " + std::to_string(length) + " bytes is too large");
        }
        return;
    }
    Download& d = *m_download;
    ++d.chunks;
    d.chunk.resize(static_cast<size_t>(length));
    if (length > 0) in.readBytes(d.chunk.data(), d.chunk.size());
    const uint8_t* data = d.chunk.data();
    size_t n = d.chunk.size();
    if (compressed) {
        d.inflater.reset();
        // Passed in as the room available and returned as the number of bytes produced.
        uint32_t produced = kChunkRoom;
        const int ret = rfb::inflateChunk(d.inflater, d.chunk.data(),
                                          static_cast<uint32_t>(d.chunk.size()), d.inflated.data(),
                                          produced, Z_FINISH);
        // Z_STREAM_END is the only good result, as it shows that the whole stream was decoded. If
        // the room was used up without reaching it, the chunk holds more than 9216 bytes.
        if (ret != Z_STREAM_END) {
            failDownload(produced == kChunkRoom ? "a chunk inflates beyond its room"
                                                : "a chunk does not inflate");
            return;
        }
        data = d.inflated.data();
        n = produced;
    }
    while (n > 0) {
        // write may take only part of the data, so pointer and counts advance by what was written.
        // A call interrupted by a signal is repeated.
        const ssize_t w = ::write(d.fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            failDownload(std::string("cannot write: ") + std::strerror(errno));
            return;
        }
        data += w;
        n -= static_cast<size_t>(w);
        d.written += static_cast<uint64_t>(w);
        d.progressBytes += w;
    }
    const int64_t now = m_clock.nowMs();
    // At most one report every 300 ms, since notify has to wait for the UI.
    if (now - m_receiveProgressMs > kProgressEveryMs) {
        m_receiveProgressMs = now;
        // 4096 of 16384 bytes give 25. For the speed, 819200 bytes in 500 ms give 1638400 bytes
        // per second, shown as "1.6 MB/s".
        const auto percent = static_cast<int32_t>(
            roundedRatio(static_cast<int64_t>(d.written) * 100,
                         static_cast<int64_t>(d.announcedSize)));
        const int64_t speed = roundedRatio(d.progressBytes * 1000, now - d.progressStartMs);
        const std::string status = ">>> Receiving File: " + shortenFileName(d.finalPath, 80) +
                                   " - Size: " + std::to_string(d.announcedSize) + " bytes" +
                                   " - Progress: " + std::to_string(percent) + "%" +
                                   " - Speed: " + sizeText(static_cast<uint64_t>(speed), 1) +
                                   "/s";
        notify([&status, percent](TransferObserver& o) {
            o.showProgress(percent);
            o.showStatus(status);
        });
    }
    // A stop request takes effect here, after a whole chunk has been read, so the stream stays in
    // step. The exchange uses the request up.
    if (m_abort.exchange(false)) {
        util::logLine('e', kTag, "File Receiving Interrupted");
        failDownload("aborted by user or error");
    }
}

void FileTransfer::endOfReceive(rfb::Connection& rfb, bool ok) {
    // The message is consumed first, whatever becomes of the download.
    skipRest(*rfb.transport);
    if (!m_download || !m_download->headerSeen) {
        // An end without a download (one already given up, or none asked for).
        m_download.reset();
        return;
    }
    // Taken out of the member before any callback runs, so the observer finds no old download
    // there. The file is closed before it is moved or unpacked.
    std::unique_ptr<Download> d = std::move(m_download);
    d->closeFile();
    bool success = ok && !m_receiveError;
    std::string reason = "aborted by user or error";
    if (success && d->written != d->announcedSize) {
        // The end came early (or late): what arrived is not the file the peer announced.
        success = false;
        reason = "received " + std::to_string(d->written) + " of the announced " +
                 std::to_string(d->announcedSize) + " bytes";
    }
    if (success) {
        // A failed move is treated like a failed transfer: the reason goes into the history line
        // and the temporary file is removed below.
        try {
            moveIntoPlace(*d, rfb.desktopUnix);
        } catch (const std::exception& e) {
            success = false;
            reason = e.what();
        }
    }
    std::string line;
    if (success) {
        line = " > File: <" + d->finalPath + "> received from Remote Machine";
    } else {
        d->removeFile();
        line = " > Error - File: <" + d->finalPath +
               "> not correctly received from Remote Machine (" + reason + ")";
    }
    // Settled before the observer is told, so that a next download started from transferEnded does
    // not have its flags overwritten.
    m_receiveError = !success;
    m_receiveRunning = false;
    notify([&line, success](TransferObserver& o) {
        o.showStatus(success ? " > File successfully received" : " > Error - File NOT received");
        o.addHistory(line);
        o.transferEnded(success);
    });
}

void FileTransfer::moveIntoPlace(Download& d, bool utf8Names) {
    // A folder arrived as an archive. receiveFolder unpacks it and the archive is then deleted; if
    // unpacking throws, endOfReceive deletes it.
    if (d.folder) {
        receiveFolder(d.receivePath, d.finalPath, utf8Names, m_limits, d.replace);
        std::error_code ec;
        fs::remove(d.receivePath, ec);
        return;
    }
    const std::string& finalPath = d.finalPath;
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a folder does not count as a folder
    // and is subject to the rename below.
    const fs::file_status here = fs::symlink_status(finalPath, ec);
    if (fs::is_directory(here)) {
        throw util::Error(finalPath + " is a folder", util::ErrorKind::LocalFile);
    }
    // rename replaces an existing file in one step: it is never half-written. Without the
    // user's agreement nothing that is there (or has appeared meanwhile) is replaced.
    const int moved = d.replace ? ::rename(d.receivePath.c_str(), finalPath.c_str())
                                : ::renameat2(AT_FDCWD, d.receivePath.c_str(), AT_FDCWD,
                                              finalPath.c_str(), RENAME_NOREPLACE);
    if (moved != 0) {
        // This is the answer of RENAME_NOREPLACE when the target exists, given its own message
        // because the user has not agreed to replace it.
        if (errno == EEXIST) {
            throw util::Error(finalPath + " exists already", util::ErrorKind::LocalFile);
        }
        throw util::Error("cannot move it to " + finalPath + ": " + std::strerror(errno),
                          util::ErrorKind::LocalFile);
    }
    if (d.modified) {
        // UTIME_OMIT leaves the access time alone and only the modification time is set. The
        // result is not checked, as the file itself is already in place.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {*d.modified, 0}};
        ::utimensat(AT_FDCWD, finalPath.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

// --- Upload ---------------------------------------------------------------------------------

void FileTransfer::offerLocalFile(const std::string& source, const std::string& remoteFolder) {
    if (m_sendTask.joinable() && m_sendRunning) return;  // one upload at a time
    // A finished thread stays joinable until it is joined, so the previous upload's thread is
    // collected here.
    if (m_sendTask.joinable()) m_sendTask.join();
    m_sendRunning = true;
    m_sendError = false;
    m_abort = false;
    // Trailing slashes would make the last element empty: "/home/u/docs/" becomes "/home/u/docs".
    // A lone "/" is kept.
    std::string path = source;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    m_sendSource = path;
    m_sendShown = path;
    m_sendArchive = false;
    int64_t size = -1;
    std::string dateSuffix;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // What cannot be read here is reported with its reason, and the partner is not asked.
    std::string localFailure;
    if (fs::is_directory(status)) {
        // The folder is packed first and the archive then sent like a file. With "/tmp" as the
        // temporary folder, "docs" becomes "/tmp/!UVNCDIR-docs.zip".
        const std::string temp = m_tempFolder.empty() ? platform::tempFolder() : m_tempFolder;
        const std::string archive =
            (temp.ends_with("/") ? temp : temp + "/") + kDirPrefix + lastElement(path) + ".zip";
        try {
            zipFolder(path, archive, desktopUnix());
            m_sendSource = archive;
            m_sendArchive = true;
        } catch (const std::exception& e) {
            util::logLine('e', kTag, std::string("Zipping the folder failed: ") + e.what());
            localFailure = e.what();
        }
    }
    struct stat st {};
    if (localFailure.empty()) {
        // O_NONBLOCK keeps the open from hanging on a named pipe without a writer; the test for a
        // regular file then rejects it.
        const int fd = ::open(m_sendSource.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            const int error = errno;
            localFailure = "Cannot read " + m_sendSource + ": " + std::strerror(error);
        } else if (!S_ISREG(st.st_mode)) {
            localFailure = m_sendSource + " is not a file";
        }
        if (fd >= 0) ::close(fd);
    }
    if (!localFailure.empty()) {
        cleanSendArchive();
        m_sendError = true;
        m_sendRunning = false;
        const std::string line = " > Error - File: <" + path + "> not sent: " + localFailure;
        notify([&line](TransferObserver& o) {
            o.showStatus(" > Error - File NOT sent");
            o.addHistory(line);
            o.transferEnded(false);
        });
        return;
    }
    // Taken from what is really sent, so for a folder these are the archive's size and date.
    size = st.st_size;
    dateSuffix = offerDateSuffix(st.st_mtime);
    m_sendSize = size;
    // A file goes up under a temporary name that the peer renames once it is complete, so
    // that a stopped or broken upload never leaves a partial or changed file under the final
    // name (the peers keep what has arrived). A folder's archive already has a name of its own.
    m_sendRemoteFolder = remoteFolder;
    // With "C:\in\" and "a.txt" the final name is "C:\in\a.txt" and the temporary one
    // "C:\in\!UVNCPFT-a.txt". For an archive both are equal, which tells sendTask that no rename
    // is needed.
    m_sendFinal = remoteFolder + lastElement(m_sendSource);
    m_sendTemp =
        m_sendArchive ? m_sendFinal : remoteFolder + kPartPrefix + lastElement(m_sendSource);
    const std::string text = m_sendTemp + dateSuffix;
    bool sent = false;
    {
        std::scoped_lock lock(m_connectionLock);
        if (m_rfb != nullptr && m_rfb->transport) {
            rfb::Transport& out = *m_rfb->transport;
            // The offer and the size's high word are two writes that must arrive back to back, so
            // the writer lock is held across both and released on an exception too. A size of 5
            // GiB goes as low word 0x40000000 and high word 1.
            out.lockWriter();
            const auto high = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
            const uint8_t highBytes[4] = {static_cast<uint8_t>(high >> 24),
                                          static_cast<uint8_t>(high >> 16),
                                          static_cast<uint8_t>(high >> 8),
                                          static_cast<uint8_t>(high)};
            try {
                sendLocked(kFileTransferOffer, 0, size, &text);
                out.write(highBytes, 4, -1, false);
            } catch (...) {
                out.unlockWriter();
                throw;
            }
            out.unlockWriter();
            sent = !out.isDisconnected;
        }
    }
    if (!sent) {
        cleanSendArchive();
        m_sendRunning = false;
        m_sendError = true;
    }
}

// send() for a caller that holds m_connectionLock and the writer lock.
void FileTransfer::sendLocked(uint8_t contentType, uint16_t contentParam, int64_t size,
                              const std::string* text) {
    // The caller must have checked that m_rfb and its transport exist, as nothing is tested here.
    std::vector<uint8_t> data;
    if (text != nullptr) data = encodeText(*text, m_rfb->desktopUnix);
    m_rfb->transport->write(
        message(contentType, contentParam, size, static_cast<int32_t>(data.size()), data), 7,
        false);
}

void FileTransfer::readUploadAnswer(rfb::Connection& rfb) {
    rfb::Transport& in = *rfb.transport;
    const int32_t size = in.readInt();
    const std::vector<uint8_t> bytes =
        readBlock(in, readLength(in, kMaxTextBlock, "an upload answer"));
    const std::string name = withoutTrailingNul(answerText(bytes, rfb.desktopUnix));
    util::logLine('v', kTag, name);
    // The answer has been read completely by now, so ignoring it leaves the stream in step. A
    // second answer while the thread is sending is ignored as well.
    if (!m_sendRunning || m_sendStarted) {
        util::logLine('v', kTag, "Upload answer without an offer ignored");
        return;
    }
    notify([](TransferObserver& o) { o.transferStarted(); });
    if (size == -1) {
        cleanSendArchive();
        m_sendError = true;
        m_sendRunning = false;
        notify([](TransferObserver& o) {
            o.showStatus("Remote file not available for writing.");
            o.addHistory(" > Error - Remote file not available for writing.");
            o.transferEnded(false);
        });
        return;
    }
    // Set before the thread starts, so that a repeated answer cannot start another one.
    m_sendStarted = true;
    if (m_sendTask.joinable()) m_sendTask.join();
    m_sendTask = std::jthread([this] { sendTask(); });
}

void FileTransfer::sendTask() noexcept {
    // The function is noexcept, so an exception that escaped would terminate the program. Both
    // stages therefore catch, and turn a failure into ok = false.
    bool ok = false;
    try {
        ok = sendChunks();
    } catch (const std::exception& e) {
        util::logLine('e', kTag, std::string("File sending failed: ") + e.what());
    }
    // The end (6) and the rename into place, whose answer completes the upload; or the abort
    // (7) and the removal of what the peer has kept.
    bool renaming = false;
    try {
        if (ok) {
            send(kEndOfFile, 0, 0, nullptr, 0, true);
            if (m_sendTemp != m_sendFinal) {
                // Set before the command goes out, because the answer may be handled by the
                // reading thread before send has returned.
                m_awaitRename = true;
                renaming = true;
                const std::string text = m_sendTemp + "*" + m_sendFinal;
                ok = send(kCommand, kCommandRename, 0, &text, 0, true);
            }
        } else {
            send(kAbortFileTransfer, 0, 0, nullptr, 0, true);
            removeRemoteTemporary();
        }
    } catch (const std::exception& e) {
        util::logLine('e', kTag, std::string("File sending failed: ") + e.what());
        ok = false;
    }
    // The rename's answer completes the upload (unless it can no longer come).
    if (renaming && (ok || !m_awaitRename.exchange(false))) return;
    // Reached by a failed upload, by an archive, which has no rename to wait for, and by a rename
    // that could not be sent and that nobody else has reported.
    reportUpload(ok);
}

void FileTransfer::removeRemoteTemporary() {
    // Set before sending for the same reason as with the rename, and withdrawn when the command
    // could not be sent.
    m_awaitCleanup = true;
    if (!send(kCommand, kCommandDelete, 0, &m_sendTemp, 0, true)) m_awaitCleanup = false;
}

void FileTransfer::reportUpload(bool ok) {
    if (ok && m_sendArchive) {
        // Some peers (x11vnc) keep a folder as its archive: the next listing of that folder
        // shows whether this one did.
        std::scoped_lock lock(m_lock);
        m_archiveCheck = {m_sendRemoteFolder, lastElement(m_sendSource), m_sendShown};
    }
    cleanSendArchive();
    // Copied because the notice runs later, when another upload may have changed the members. The
    // flags are cleared before it is posted, so that the observer can offer the next file from it.
    const std::string source = m_sendShown;
    m_sendError = !ok;
    m_sendStarted = false;
    m_sendRunning = false;
    notifyLater([ok, source](TransferObserver& o) {
        if (ok) {
            o.showStatus(" > File sent");
            o.addHistory(" > File: <" + source +
                         "> was sent to Remote Machine. Note: data may still be buffered/in "
                         "transit. Wait for remote listing...");
        } else {
            o.showStatus(" > Error - File NOT sent");
            o.addHistory(" > Error - File: <" + source +
                         "> was not correctly sent (aborted or error). Data may still be "
                         "buffered/in transit. Wait for remote listing...");
        }
        o.transferEnded(ok);
    });
}

// Returns true only when the file was read to its end and each chunk was handed to the transport.
// An empty file sends no chunk and succeeds.
bool FileTransfer::sendChunks() {
    const int fd = ::open(m_sendSource.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        util::logLine('e', kTag, "Cannot open " + m_sendSource + ": " + std::strerror(errno));
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    const int64_t fileSize = m_sendSize;
    std::vector<uint8_t> raw(kChunkSize);
    std::vector<uint8_t> packed(kChunkRoom);
    z_stream zs{};
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
    struct Ender {
        z_stream& zs;
        ~Ender() { deflateEnd(&zs); }
    } ender{zs};

    // Fills the whole buffer where it can, so a chunk shorter than 8192 bytes means the end of the
    // file. Returns 0 at the end and -1 on a read error.
    auto readSome = [&]() -> ssize_t {
        size_t got = 0;
        while (got < kChunkSize) {
            const ssize_t n = ::read(fd, raw.data() + got, kChunkSize - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(got);
    };
    ssize_t n = readSome();
    bool compress = true;
    int64_t total = 0;
    int64_t progressBytes = 0;
    const int64_t progressStart = m_clock.nowMs();
    while (n > 0) {
        total += n;
        uint32_t m = 0;
        if (compress) {
            // Each chunk becomes a complete zlib stream, so the receiver can inflate it without
            // the ones before.
            deflateReset(&zs);
            zs.next_in = raw.data();
            zs.avail_in = static_cast<uInt>(n);
            zs.next_out = packed.data();
            zs.avail_out = kChunkRoom;
            const int ret = deflate(&zs, Z_FINISH);
            m = kChunkRoom - zs.avail_out;
            // A chunk that grows is sent raw, and so is the rest of the file.
            if (ret != Z_STREAM_END || m > static_cast<uint32_t>(n)) compress = false;
        }
        const uint8_t* payload = compress ? packed.data() : raw.data();
        const uint32_t length = compress ? m : static_cast<uint32_t>(n);
        {
            // Taken anew for each chunk, so other messages can go out in between and sessionEnded
            // waits for one chunk at most.
            std::scoped_lock lock(m_connectionLock);
            if (m_rfb == nullptr || !m_rfb->transport || m_rfb->transport->isDisconnected) {
                util::logLine('e', kTag, "File Sending Interrupted: the connection has ended");
                return false;
            }
            rfb::Transport& out = *m_rfb->transport;
            out.lockWriter();
            try {
                // The header carries the payload's length but no data. The writer lock keeps other
                // messages from coming between the two writes.
                out.write(message(kFilePacket, 0, compress ? 1 : 0,
                                  static_cast<int32_t>(length), {}),
                          7, false);
                out.write(payload, length, -1, false);
            } catch (...) {
                out.unlockWriter();
                throw;
            }
            out.unlockWriter();
        }
        progressBytes += length;
        // Reads ahead: raw may be overwritten now that its chunk has been written, and n decides
        // whether the loop goes on.
        n = readSome();
        if (n < 0) {
            util::logLine('e', kTag, "Cannot read " + m_sendSource + ": " + std::strerror(errno));
            return false;
        }
        const int64_t now = m_clock.nowMs();
        if (now - m_sendProgressMs > kProgressEveryMs) {
            m_sendProgressMs = now;
            const auto percent = static_cast<int32_t>(roundedRatio(total * 100, fileSize));
            const int64_t speed = roundedRatio(progressBytes * 1000, now - progressStart);
            const std::string status =
                ">>> Sending File: " + shortenFileName(m_sendShown, 80) + " - Size: " +
                std::to_string(fileSize) + " bytes" + " - Progress: " + std::to_string(percent) +
                "%" + " - Speed: " + sizeText(static_cast<uint64_t>(speed), 1) + "/s";
            notifyLater([status, percent](TransferObserver& o) {
                o.showProgress(percent);
                o.showStatus(status);
            });
        }
        if (m_abort.exchange(false)) {
            util::logLine('e', kTag, "File Sending Interrupted");
            return false;
        }
        {
            std::scoped_lock lock(m_lock);
            // The window has gone: the upload stops rather than end a partial file as whole.
            if (m_observer == nullptr) {
                util::logLine('e', kTag, "File Sending Interrupted: the window was closed");
                return false;
            }
        }
        // A pause of 25 ms after each chunk allows at most 40 chunks a second, which is about 320
        // KiB of file data.
        if (m_throttled) m_clock.sleepMs(25);
    }
    return n == 0;
}

void FileTransfer::cleanSendArchive() {
    // Only an archive made by offerLocalFile is deleted, never the user's own file. Clearing the
    // flag makes further calls harmless, and m_sendSource keeps its value.
    if (!m_sendArchive) return;
    m_sendArchive = false;
    std::error_code ec;
    fs::remove(m_sendSource, ec);
}

}  // namespace transfer
