// The server side of the UltraVNC file-transfer sub-protocol (RFB message type 7 both ways) for
// the test RFB server: run serve() from an afterInit script and it answers the viewer's
// permission request, drive and folder listings, downloads, uploads and commands from a real
// folder mapped as drive "C:" until the viewer closes. Options make it behave as ordinary
// servers do not (refusals, aborts, 5 GiB headers, odd names, hostile packets and archives),
// and it records what the viewer sent so that tests can assert on the wire behaviour.
// serve() runs on the session's thread; the accessors may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace testing_support {

class RfbServerSession;
class FileTransferServer;

// One file-transfer message from the viewer, the type byte and DSM prefix removed.
struct FileTransferRequest {
    uint8_t contentType = 0;
    uint16_t contentParam = 0;  // little-endian on the wire
    uint32_t size = 0;
    std::vector<uint8_t> data;
    uint32_t sizeHigh = 0;  // upload offers (content type 8) only: the 4 bytes after the data
    // The data as text, without its terminating zero byte.
    std::string text() const;
};

// One upload chunk as it arrived.
struct ReceivedChunk {
    bool compressed = false;
    uint32_t wireBytes = 0;  // the message's length field
    uint32_t rawBytes = 0;   // after inflating
};

// An upload offer as it arrived: "<remote folder><name>,<date>" and the two size words.
struct ReceivedOffer {
    std::string path;  // as the viewer wrote it (its encoding)
    std::string date;  // "MM/DD/YYYY HH:NN", "MM/DD/YYYY" or empty
    uint32_t sizeLow = 0, sizeHigh = 0;
};

// How downloads are answered.
enum class DownloadBehaviour {
    Normal,                // header, 8 KiB chunks (compressed unless that makes them larger), end
    RawChunks,             // the same with every chunk uncompressed
    AbortAfterChunks,      // abortAfterChunks chunks, then an abort (7)
    FiveGiBThenAbort,      // a header announcing 5 GiB (low word 0x40000000, high word 1), then
                           // abortAfterChunks chunks of the file and an abort
    ChunkNotInflating,     // a "compressed" chunk that is no zlib stream, then end
    ChunkInflatingTooFar,  // a compressed chunk that inflates to 16 KiB, then end
    ShortThenEnd,          // the first chunk of a longer file, then end
    ChunkOfMinusOne,       // a chunk announcing -1 bytes (the stream cannot go on)
};

struct FileTransferServerOptions {
    std::filesystem::path root;  // drive C:
    // Drive list bytes: letter, colon, type, zero. Only C: has a folder; the others answer
    // listings as "drive not ready" (a first packet of length 0).
    std::string drives = std::string("C:l\0D:c\0", 8);
    uint16_t protocolVersion = 2;  // parameter of the permission answer
    bool refusePermission = false;
    // The viewer writes texts in UTF-8 (its peer looks like a Unix desktop) instead of
    // ISO-8859-1; names on disk are UTF-8.
    bool utf8Text = false;
    bool folders = true;  // folder downloads as ZIP archives, folder uploads extracted
    bool refuseUploads = false;
    bool refuseDownloads = false;  // file header with size -1
    bool failCommands = false;     // command answers with size -1
    // Listing times: Windows file times (100 ns since 1601), or Unix seconds in the low word
    // with a zero high word.
    bool unixTimes = false;
    bool checksumsFirst = false;  // a checksum message (12) before each file header
    bool streaming = false;       // DSM: switch to plug-in streaming before serving
    DownloadBehaviour download = DownloadBehaviour::Normal;
    int abortAfterChunks = 2;
    // Data blocks of further listing packets sent after the real entries of every listing
    // (see findDataRecord).
    std::vector<std::vector<uint8_t>> listingExtras;
    // Replaces the archive of a folder download (name: the folder's name); see zipArchive.
    std::function<std::vector<uint8_t>(const std::string& name)> folderArchive;
    // Called for every request before the normal handling; returning true means it has been
    // answered (through the server's send helpers) and the normal handling is skipped.
    std::function<bool(FileTransferServer&, const FileTransferRequest&)> intercept;
};

// A Windows find-data record as listings carry it: attributes, three file times, size (high,
// low), reserved words, the zero-terminated name and a 14-byte short name.
std::vector<uint8_t> findDataRecord(const std::string& nameBytes, uint32_t attributes,
                                    uint64_t size, uint32_t writeLow, uint32_t writeHigh);

// A ZIP archive in memory (libzip, deflate). Entries are written with the names given,
// unchecked, so that tests can build hostile archives.
struct ZipEntry {
    std::string name;
    std::string content;   // a symlink's target when symlink is set
    bool symlink = false;  // Unix mode S_IFLNK in the external attributes
    bool directory = false;
};
std::vector<uint8_t> zipArchive(const std::vector<ZipEntry>& entries);

class FileTransferServer {
public:
    explicit FileTransferServer(FileTransferServerOptions options);
    FileTransferServer(const FileTransferServer&) = delete;
    FileTransferServer& operator=(const FileTransferServer&) = delete;

    // Reads client messages and answers the file-transfer ones until the viewer closes;
    // other messages are ignored. Throws (ending the session with the text) on a malformed
    // upload or a path outside the root.
    void serve(RfbServerSession& session);

    // Send helpers for intercept hooks (session thread): one message 7 with the given fields,
    // the parameter little-endian; and bytes written as they are after the type byte.
    void send(uint8_t contentType, uint16_t contentParam, uint32_t size,
              const std::vector<uint8_t>& data);
    void sendRaw(const std::vector<uint8_t>& afterType);
    const FileTransferServerOptions& options() const { return m_options; }

    // What the viewer did, one line per event: "permission", "open", "close", "drives",
    // "list <path>", "get <path>", "ack", "offer <path>", "end", "abort", "stored <path>",
    // "upload aborted", "mkdir <path>", "delete <path>", "rename <old>*<new>",
    // "unknown <type>/<param>". Paths as the viewer wrote them, decoded to UTF-8.
    std::vector<std::string> events() const;
    std::vector<ReceivedOffer> offers() const;
    std::vector<ReceivedChunk> chunks() const;  // upload chunks of all uploads, in order
    // Waits up to timeoutMs until an event equal to line has been recorded count times.
    bool waitForEvent(const std::string& line, int timeoutMs = 10000, size_t count = 1) const;

private:
    struct Upload;

    void handle(const FileTransferRequest& request);
    void answerListing(const FileTransferRequest& request);
    void answerDownload(const FileTransferRequest& request);
    // Sends up to maxChunks chunks of the stream (negative: all); false when the viewer
    // aborted meanwhile.
    bool sendChunks(std::FILE* in, int maxChunks);
    void answerOffer(const FileTransferRequest& request);
    void receiveChunk(const FileTransferRequest& request);
    void finishUpload(bool ok);
    void answerCommand(const FileTransferRequest& request);
    bool clientAborted();
    std::optional<FileTransferRequest> parse(const std::vector<uint8_t>& message) const;
    // The local path of a remote path "C:\a\b" (UTF-8), or nothing when it is on another
    // drive or would leave the root.
    std::optional<std::filesystem::path> localPath(const std::string& remote) const;
    void record(const std::string& line);
    // The viewer's text (ISO-8859-1 unless utf8Text) as UTF-8.
    std::string decode(const std::string& wireText) const;

    const FileTransferServerOptions m_options;
    RfbServerSession* m_session = nullptr;  // during serve() only

    // Session thread only: the upload under way (written to a private folder, moved into
    // place or extracted at its end) and requests read during a download, handled after it.
    struct FileClose {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    TempDir m_scratch;
    std::unique_ptr<std::FILE, FileClose> m_uploadFile;
    std::filesystem::path m_uploadTarget;
    std::string m_uploadPath;  // as the viewer wrote it, decoded
    bool m_uploadIsFolder = false;
    std::vector<FileTransferRequest> m_heldBack;
    std::vector<uint8_t> m_inflated;  // an upload chunk after inflating

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    // Guarded by m_lock:
    std::vector<std::string> m_events;
    std::vector<ReceivedOffer> m_offers;
    std::vector<ReceivedChunk> m_chunks;
};

}  // namespace testing_support
