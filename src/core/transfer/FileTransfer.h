// The UltraVNC file-transfer sub-protocol as the viewer speaks it (RFB message type 7 both
// ways): permission, drive and folder listings, remote commands (new folder, delete, rename),
// downloads through a "!UVNCPFT-" temporary file, uploads in 8 KiB deflated chunks on a task of
// their own, and folders travelling as "!UVNCDIR-" ZIP archives. One object per session; it is
// registered with the session for message 7 and reports to a TransferObserver (the file-transfer
// window, or lumora-cli files).
// Threads: the operations below run on the UI thread (any one thread in lumora-cli); incoming
// messages and downloads run on the session task; an upload runs on its own task. Every
// observer call is made through the dispatcher's sync, so the caller waits until the window
// has taken it: the UI thread must never wait for a transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/viewer/ServerMessageHandler.h"

namespace rfb {
class Connection;
class Transport;
}  // namespace rfb
namespace util {
class Clock;
class UiDispatcher;
}  // namespace util

namespace transfer {

// One entry of a remote folder listing.
struct RemoteEntry {
    std::string name;       // UTF-8
    bool folder = false;    // attribute bit 0x10
    uint64_t size = 0;      // bytes (0 for folders as the peer sends them)
    double modified = 0;    // local time, days since 1899-12-30; 0 when the peer sent none
};

// What the protocol reports. Every call runs on the UI thread (dispatcher sync).
class TransferObserver {
public:
    virtual ~TransferObserver() = default;
    // The permission answer: allowed (the drive list follows) or refused (the window shows
    // "File Transfer is Disabled on the Remote Machine." and keeps only Close).
    virtual void permissionAnswered(bool allowed) = 0;
    // The remote drives, three characters each: letter, colon, type ("l" local disk, "f"
    // floppy, "c" CD-ROM, "n" network), e.g. "C:lD:c".
    virtual void remoteDrives(const std::string& drives) = 0;
    // The folder a listing is for, as the peer writes it (first packet of a listing).
    virtual void remoteFolderName(const std::string& path) = 0;
    // A complete listing: folders (with the ".." entry when the peer sends one), then files.
    virtual void remoteListing(const std::vector<RemoteEntry>& folders,
                               const std::vector<RemoteEntry>& files) = 0;
    // A rename or new-folder answer arrived: list the remote folder again.
    virtual void refreshRemoteFolder() = 0;
    // A transfer starts (download header, upload accepted): disable the buttons, show Stop.
    virtual void transferStarted() = 0;
    // A history line, newest first.
    virtual void addHistory(const std::string& line) = 0;
    virtual void showStatus(const std::string& text) = 0;
    // Progress of the current file, 0-100, at most every 300 ms.
    virtual void showProgress(int32_t percent) = 0;
    // The current download or upload has ended; ok false when it failed or was cancelled.
    virtual void transferEnded(bool ok) = 0;
    // The answer to a new-folder, delete or rename command arrived (after its history line).
    virtual void commandAnswered(bool ok) { static_cast<void>(ok); }
};

// The window's text for a refused permission.
inline constexpr const char* kTransferDisabledText =
    "File Transfer is Disabled on the Remote Machine.";

// A byte count for people: "800 Bytes", "1.5 KB", "2 KB", "1.177 MB" (decimals after the
// point, trailing zeros dropped).
std::string sizeText(uint64_t bytes, int decimals);
// A long name as its head, " ... " and its tail, maxLength characters at most.
std::string shortenFileName(const std::string& name, size_t maxLength);
// A listing's last-write time words (as they are in the record) as local days since
// 1899-12-30: a Windows file time, or Unix seconds when the high word is 0.
double listingTime(uint32_t lowWord, uint32_t highWord);

// Limits on what a peer can make a download write (a folder's archive and its extraction).
struct ExtractLimits {
    uint64_t maxTotalBytes = uint64_t{64} << 30;  // sum of the extracted entries
    uint64_t maxEntries = 100000;
    // Unpacked bytes per byte of the archive, above a floor that any archive may unpack to.
    uint64_t maxExpansion = 200;
    uint64_t expansionFloorBytes = uint64_t{16} << 20;
};

class FileTransfer : public viewer::ServerMessageHandler {
public:
    // ui and clock are not owned and must outlive this object.
    FileTransfer(util::UiDispatcher& ui, util::Clock& clock);
    ~FileTransfer() override;
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // --- Session side (session task) -------------------------------------------------------
    void sessionReady(rfb::Connection& rfb) override;
    void sessionEnded() override;
    void handleMessage(int32_t type, rfb::Connection& rfb) override;
    // A download or upload is running.
    bool busy() const override { return receiving() || sending(); }

    // --- Window side (UI thread) -----------------------------------------------------------
    // The observer, or null when the window has gone (a running upload then stops).
    void setObserver(TransferObserver* observer);
    // The session is in its normal protocol phase: the operations below may be used.
    bool connected() const { return m_connected; }
    // The partner's server announced the file transfer (its RFB version): without it, asking
    // for permission would make some servers drop the connection.
    bool offered() const { return m_connected && m_offered; }
    bool desktopUnix() const { return m_desktopUnix; }
    std::string desktopName() const;

    // The window opens: sends the permission request (7, 3); the answer comes through
    // permissionAnswered. Also marks the transfer initialised.
    void requestPermission();
    bool initialised() const { return m_initialised; }
    // The session ended within 3 s of the first request sent here (the permission request),
    // with no file-transfer message from the partner in between: its server dropped the
    // viewer for asking. x11vnc does so when it announces file transfer (RFB 3.6) without
    // allowing it.
    bool droppedWhenAsked() const;
    bool allowed() const { return m_allowed; }
    // The window closes: stops a running transfer, tells the peer (16) and clears the
    // initialised mark.
    void windowClosed();
    // Tells the peer the window is open (15); sent after permission is granted.
    void startSession();
    void readDriveList();
    void readDirectory(const std::string& remotePath);
    void createRemoteDirectory(const std::string& remotePath);
    void deleteRemote(const std::string& remotePath);
    void renameRemote(const std::string& oldPath, const std::string& newPath);
    // Download of the remote file remotePath to localPath (the final name). Without replace an
    // existing localPath ends the download with nothing changed; with it (the user agreed) an
    // existing file is replaced, never a folder.
    void requestRemoteFile(const std::string& remotePath, const std::string& localPath,
                           bool replace = false);
    // Download of the remote folder remotePath ("C:\docs\photos"; asked for as
    // "C:\docs\[ photos ]") into the folder localPath, all or nothing (receiveFolder): without
    // replace an existing localPath ends the download with nothing changed; with it the folder
    // is merged in, replacing files of the same name and never deleting a folder.
    void requestRemoteFolder(const std::string& remotePath, const std::string& localPath,
                             bool replace = false);
    // Upload of the local file or folder source into remoteFolder (ending with "\"). A source
    // that cannot be read (or packed) ends the upload at once with a history line naming it
    // and the system's reason; the partner is not asked.
    void offerLocalFile(const std::string& source, const std::string& remoteFolder);
    // Stop: the running transfer ends at its next chunk.
    void abort() { m_abort = true; }
    bool receiving() const { return m_receiveRunning; }
    bool receiveFailed() const { return m_receiveError; }
    bool sending() const { return m_sendRunning; }
    bool sendFailed() const { return m_sendError; }
    // The sender sleeps 25 ms after each chunk while this is set (window hidden or the
    // 256-colour model), so that the connection stays responsive.
    void setThrottled(bool throttled) { m_throttled = throttled; }
    // Folders kept between two openings of the window within the session.
    std::string rememberedLocalFolder;
    std::string rememberedRemoteFolder;

    // Limits for folder downloads; tests lower them.
    void setExtractLimits(const ExtractLimits& limits) { m_limits = limits; }
    // Where upload archives of folders are made (default: the system's temporary folder).
    void setTemporaryFolder(const std::string& folder) { m_tempFolder = folder; }

private:
    struct Download;

    // One message; text (encoded for the peer, NUL-terminated) sets the length. False when
    // there is no connection or it has gone.
    bool send(uint8_t contentType, uint16_t contentParam, int64_t size, const std::string* text,
              int32_t length, bool takeLock);
    // The same for a caller holding m_lock and the transport's writer lock.
    void sendLocked(uint8_t contentType, uint16_t contentParam, int64_t size,
                    const std::string* text);
    static std::vector<uint8_t> message(uint8_t contentType, uint16_t contentParam, int64_t size,
                                        int32_t length, const std::vector<uint8_t>& data);
    static std::vector<uint8_t> encodeText(const std::string& text, bool unixPeer);
    static std::string answerText(const std::vector<uint8_t>& bytes, bool unixPeer);
    // Observer calls: notify waits for the UI thread (session task); notifyLater queues (the
    // upload task, which the UI thread may be waiting for when it closes).
    void notify(const std::function<void(TransferObserver&)>& call);
    void notifyLater(std::function<void(TransferObserver&)> call);

    // Incoming messages (session task).
    static void skipRest(rfb::Transport& in);
    void readListingPacket(rfb::Connection& rfb, int32_t param);
    // The history line for a folder upload that the peer kept as its archive, once the
    // folder's next listing shows it; empty otherwise.
    std::string keptArchiveNote(const std::vector<RemoteEntry>& files);
    void readCommandAnswer(rfb::Connection& rfb, int32_t param);
    void readPermission(rfb::Connection& rfb);
    void readFileHeader(rfb::Connection& rfb);
    void readFileChunk(rfb::Connection& rfb);
    void failDownload(const std::string& reason);
    void endOfReceive(rfb::Connection& rfb, bool ok);
    void startDownload(const std::string& wirePath, const std::string& localPath, bool folder,
                       bool replace);
    void moveIntoPlace(Download& d, bool utf8Names);
    void readUploadAnswer(rfb::Connection& rfb);
    // The upload task.
    void sendTask() noexcept;
    bool sendChunks();
    void cleanSendArchive();
    // Asks the peer to delete what it kept of a failed upload.
    void removeRemoteTemporary();
    // Ends the upload: the archive goes, the flags fall, the window gets the result lines.
    void reportUpload(bool ok);

    util::UiDispatcher& m_ui;
    util::Clock& m_clock;
    // Held while a message is written, which may wait for the network: the window's queries
    // below never take it.
    std::mutex m_connectionLock;
    rfb::Connection* m_rfb = nullptr;  // guarded by m_connectionLock; set while the session runs
    std::atomic<bool> m_connected{false}, m_desktopUnix{false}, m_offered{false};
    std::atomic<int32_t> m_serverMajor{0};
    mutable std::mutex m_lock;
    std::string m_desktopName;               // guarded by m_lock
    TransferObserver* m_observer = nullptr;  // guarded by m_lock
    std::unique_ptr<Download> m_pendingDownload;  // guarded by m_lock: asked for, no header yet
    std::atomic<bool> m_initialised{false}, m_allowed{true}, m_abort{false}, m_closed{false};
    std::atomic<bool> m_receiveRunning{false}, m_receiveError{false};
    std::atomic<bool> m_sendRunning{false}, m_sendError{false};
    std::atomic<bool> m_throttled{false};
    // Clock times of the first request and of the session's end (kNotYet before), and whether
    // the partner has sent a file-transfer message since the request.
    static constexpr int64_t kNotYet = INT64_MIN;
    std::atomic<int64_t> m_firstRequestMs{kNotYet}, m_sessionEndMs{kNotYet};
    std::atomic<bool> m_partnerAnswered{false};
    ExtractLimits m_limits;
    std::string m_tempFolder;

    // A folder upload to check against the next listing of its remote folder.
    struct ArchiveCheck {
        std::string remoteFolder, archive, localFolder;
    };
    ArchiveCheck m_archiveCheck;  // guarded by m_lock

    // Session task only:
    bool m_inListing = false;
    std::string m_listingFolder;  // the folder of the listing being received
    std::vector<RemoteEntry> m_folders, m_files;
    std::unique_ptr<Download> m_download;
    int64_t m_receiveProgressMs = 0;

    // The upload: set by offerLocalFile before the offer goes out, then read by the task.
    std::string m_sendSource;  // the file sent (a folder's temporary archive)
    std::string m_sendShown;   // the file or folder the user chose, for the window's lines
    std::string m_sendRemoteFolder;
    bool m_sendArchive = false;
    int64_t m_sendSize = -1;
    std::atomic<bool> m_sendStarted{false};
    // Where the upload goes on the peer: the temporary name it is sent under, and the final
    // name the peer renames it to (the same for a folder's archive).
    std::string m_sendTemp, m_sendFinal;
    // The rename into place, or the removal after a failure, waits for its answer.
    std::atomic<bool> m_awaitRename{false}, m_awaitCleanup{false};
    int64_t m_sendProgressMs = 0;  // upload task

    // Queued observer calls hold this weakly and do nothing once the object is gone.
    std::shared_ptr<FileTransfer*> m_alive;
    std::jthread m_sendTask;
};

}  // namespace transfer
