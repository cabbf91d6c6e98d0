/*
 * Turns the words of a files command into a request and carries it out over one headless session.
 * Parsing looks the operation up in a table and refuses a wrong number of paths or an empty one.
 * The run then starts the session, asks the partner for permission and performs the operation. Its
 * steps share one pattern: clear the old results, send, and block until an observer callback has
 * stored the answer under a mutex. A refusal, a time-out or a lost session surfaces as
 * util::Error, and put also lists the remote folder afterwards to confirm the upload.
 */
#include "cli/FilesCommand.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "core/transfer/FileTransfer.h"
#include "core/util/Clock.h"
#include "core/util/DateTime.h"
#include "core/util/Errors.h"
#include "core/util/Strings.h"
#include "core/util/UiDispatcher.h"
#include "core/viewer/HeadlessClient.h"

namespace fs = std::filesystem;

namespace cli {

namespace {

// What the protocol reported, for the waits below. Its calls come from the session task and
// the upload task (the dispatcher runs them where they are made).
class Events : public transfer::TransferObserver {
public:
    void permissionAnswered(bool allowed) override {
        update([&] { permission = allowed; });
    }
    void remoteDrives(const std::string&) override {}
    void remoteFolderName(const std::string&) override {}
    void remoteListing(const std::vector<transfer::RemoteEntry>& folders,
                       const std::vector<transfer::RemoteEntry>& files) override {
        // Folders and files end up in one list, folders first, so that find() and printListing()
        // need only one pass. An empty folder still sets the optional, which is how the waiter
        // tells it from no answer yet.
        update([&] {
            std::vector<transfer::RemoteEntry> all = folders;
            all.insert(all.end(), files.begin(), files.end());
            listing = std::move(all);
        });
    }
    void refreshRemoteFolder() override {}
    // Stores nothing, but the empty update still counts as a report and so restarts the time-out
    // in waitUntil.
    void transferStarted() override { update([] {}); }
    void addHistory(const std::string& line) override {
        update([&] {
            lastHistory = line;
            // A folder the peer cannot read answers with this instead of a listing.
            if (line.find("Remote Drive unavailable") != std::string::npos) folderUnavailable = true;
        });
    }
    void showStatus(const std::string&) override { update([] {}); }
    void showProgress(int32_t percent) override {
        update([&] { progress = percent; });
        // Called after update() has released the lock, so drawing the bar never holds up the
        // waiting thread. It runs on the thread that reported the progress.
        if (onProgress) onProgress(percent);
    }
    // Unset means still running and false means failed, so waiters test has_value() first and read
    // the value afterwards.
    void transferEnded(bool ok) override { update([&] { ended = ok; }); }
    void commandAnswered(bool ok) override { update([&] { answered = ok; }); }

    // Waits until done() holds; the time-out restarts with every report (a transfer that makes
    // progress is never cut off). Throws when the session ends or the time runs out.
    void waitUntil(const std::function<bool()>& done, viewer::HeadlessSession& session,
                   int32_t timeoutMs, const std::string& what) {
        // The lock is held whenever done() runs, so predicates read the fields directly. They must
        // not call reset() or failureText(), which lock the same non-recursive mutex.
        std::unique_lock lock(m_mutex);
        uint64_t seen = m_reports;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // done() is tested before the session's state: an answer that arrived just before the
        // connection ended still counts as success.
        while (!done()) {
            if (session.ended()) {
                const std::string failure = session.failure();
                throw util::Error(failure.empty() ? "The connection has ended" : failure);
            }
            // A changed count means that something was reported since the last look. With a
            // time-out of 30000 ms, a report seen after 29 s moves the deadline to 59 s after the
            // start.
            if (m_reports != seen) {
                seen = m_reports;
                deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                throw util::Error("No answer from the partner " + what);
            }
            // Only update() signals m_changed; the end of the session does not. Waking at least
            // every 200 ms lets the loop notice that end, or a passed deadline, without a report.
            m_changed.wait_for(lock, std::chrono::milliseconds(200));
        }
    }
    // Clears the results of the previous step (under the lock).
    void reset() {
        std::scoped_lock lock(m_mutex);
        // permission, progress and the report count are left alone: permission is asked once per
        // run, and waitUntil only compares the count with its own earlier reading.
        listing.reset();
        ended.reset();
        answered.reset();
        folderUnavailable = false;
        lastHistory.clear();
    }
    std::string failureText() {
        std::scoped_lock lock(m_mutex);
        std::string text = lastHistory;
        // History lines can start with " > "; the user's error message goes without it.
        if (text.starts_with(" > ")) text.erase(0, 3);
        return text;
    }

    // Guarded by m_mutex (read inside waitUntil's predicate or after it):
    std::optional<bool> permission;
    std::optional<std::vector<transfer::RemoteEntry>> listing;
    std::optional<bool> ended;
    std::optional<bool> answered;
    bool folderUnavailable = false;
    std::string lastHistory;
    int32_t progress = 0;
    std::function<void(int32_t)> onProgress;

private:
    // Applies a change and counts it in one locked step, so a waiter never sees the new count
    // without the new value. The signal is sent after the unlock, so the woken thread does not run
    // straight into a held mutex.
    void update(const std::function<void()>& change) {
        {
            std::scoped_lock lock(m_mutex);
            change();
            ++m_reports;
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_reports = 0;
};

// "C:\a\b" -> "C:\a\", "b"; the peer's separator is the backslash ("/" where none is used).
std::pair<std::string, std::string> splitRemote(const std::string& path) {
    std::string trimmed = path;
    // Trailing separators would leave an empty name: "C:\a\b\" has to split like "C:\a\b". The
    // size test keeps a lone "/" from becoming empty.
    while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) {
        trimmed.pop_back();
    }
    // One backslash anywhere makes it the only separator, so "C:\a/b" splits into "C:\" and "a/b".
    // "C:\" is trimmed to "C:", has nothing left to cut at and comes back with an empty parent.
    const size_t cut = trimmed.find_last_of(trimmed.find('\\') != std::string::npos ? "\\" : "/");
    if (cut == std::string::npos) return {"", trimmed};
    return {trimmed.substr(0, cut + 1), trimmed.substr(cut + 1)};
}

// Appends the separator the path already uses: "/home/u" becomes "/home/u/", while "C:" and other
// paths without a slash get a backslash. An empty folder stays empty instead of turning into a
// root.
std::string withSeparator(std::string folder) {
    const char separator = folder.find('/') != std::string::npos &&
                                   folder.find('\\') == std::string::npos
                               ? '/'
                               : '\\';
    if (!folder.empty() && folder.back() != separator) folder += separator;
    return folder;
}

std::string dateText(double modified) {
    // An entry without a date gets blanks as wide as a printed one, which keeps the names in their
    // column.
    if (modified == 0) return "                ";
    const util::DateTimeParts p = util::decodeDateTime(modified);
    char text[32];
    // The remainders limit the digits of each field, so the text fits the buffer whatever the
    // decoded date holds.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", p.year % 10000, p.month % 100,
                  p.day % 100, p.hour % 100, p.minute % 100);
    return text;
}

// Performs one request. It keeps references to the session, request and output, which must outlive
// it.
class FilesRun {
public:
    FilesRun(viewer::HeadlessSession& session, const FilesRequest& request,
             const FilesOutput& output)
        : m_session(session), m_request(request), m_output(output) {}

    void run(int32_t startTimeoutMs) {
        // Observer and handler are in place before the session starts, so no early message can
        // miss them.
        m_ft.setObserver(&m_events);
        m_session.registerMessageHandler(7, m_ft);
        m_session.start(startTimeoutMs);
        try {
            runStarted();
        } catch (...) {
            // The session is stopped on the failure path as well, before the transfer and the
            // events that its tasks report to are destroyed.
            m_session.stop();
            throw;
        }
        m_session.stop();
    }

private:
    void runStarted() {
        m_ft.requestPermission();
        try {
            m_events.waitUntil([&] { return m_events.permission.has_value(); }, m_session,
                               m_request.timeoutMs, "to the file-transfer request");
        } catch (const util::Error&) {
            // Some servers (x11vnc without its file-transfer option) drop a viewer that asks.
            if (!m_session.ended()) throw;
            throw util::Error(std::string(transfer::kTransferDisabledText) +
                              "\n(the partner closed the connection when asked for file "
                              "transfer)");
        }
        if (!*m_events.permission) throw util::Error(transfer::kTransferDisabledText);
        const std::vector<std::string>& a = m_request.arguments;
        switch (m_request.operation) {
            case FilesOperation::List:
                printListing(list(withSeparator(a[0])));
                break;
            case FilesOperation::Get:
                get(a[0], a[1]);
                break;
            case FilesOperation::Put:
                put(a[0], withSeparator(a[1]));
                break;
            case FilesOperation::MakeFolder:
                command([&] { m_ft.createRemoteDirectory(a[0]); });
                break;
            case FilesOperation::Remove:
                command([&] { m_ft.deleteRemote(a[0]); });
                break;
            case FilesOperation::Move:
                command([&] { m_ft.renameRemote(a[0], a[1]); });
                break;
        }
    }

    std::vector<transfer::RemoteEntry> list(const std::string& folder) {
        // Clearing comes before sending. The other way round, a quick answer could be erased and
        // the wait would run into its time-out.
        m_events.reset();
        m_ft.readDirectory(folder);
        m_events.waitUntil(
            [&] { return m_events.listing.has_value() || m_events.folderUnavailable; },
            m_session, m_request.timeoutMs, "to the listing of " + folder);
        // The wait also ends when the peer reports the folder as unavailable; then there is no
        // listing to return.
        if (!m_events.listing) throw util::Error("Cannot list the remote folder " + folder);
        return *m_events.listing;
    }

    void printListing(const std::vector<transfer::RemoteEntry>& entries) {
        for (const transfer::RemoteEntry& e : entries) {
            if (e.name == "..") continue;
            // The name is the partner's text, so it passes through visibleText before it can reach
            // a terminal.
            std::fprintf(m_output.out, "%c %14llu %s %s\n", e.folder ? 'd' : '-',
                         static_cast<unsigned long long>(e.size), dateText(e.modified).c_str(),
                         util::visibleText(e.name).c_str());
        }
    }

    // Returns a pointer into entries, valid only while the caller keeps that vector. Names must
    // match exactly, including case.
    const transfer::RemoteEntry* find(const std::vector<transfer::RemoteEntry>& entries,
                                      const std::string& name) {
        for (const transfer::RemoteEntry& e : entries) {
            if (e.name == name) return &e;
        }
        return nullptr;
    }

    void get(const std::string& remote, const std::string& local) {
        const auto [parent, name] = splitRemote(remote);
        // The parent folder is listed because the entry found there tells whether the path is a
        // file or a folder, which selects the request below. The vector stays in a local since
        // entry points into it.
        const std::vector<transfer::RemoteEntry> entries = list(withSeparator(parent));
        const transfer::RemoteEntry* entry = find(entries, name);
        if (entry == nullptr) throw util::Error("No such remote file or folder: " + remote);
        std::string target = local;
        std::error_code ec;
        // An existing folder, or a path written with a final "/", receives the item under its
        // remote name: "C:\tmp\x" fetched to "/home/u/" is stored as "/home/u/x".
        if (local.ends_with("/") || fs::is_directory(local, ec)) {
            target = (local.ends_with("/") ? local : local + "/") + name;
        }
        // symlink_status does not follow links, so a link whose target is gone still counts as
        // existing and is not replaced unasked.
        if (!m_request.overwrite && fs::exists(fs::symlink_status(target, ec))) {
            throw util::Error(target + " exists already; give --overwrite to " +
                              (entry->folder ? "merge the folder into it" : "replace it"));
        }
        // Rebuilt from the split parts, which drops separators typed at the end: "C:\a\b\" is
        // requested as "C:\a\b".
        const std::string remotePath = withSeparator(parent) + name;
        transfer([&] {
            if (entry->folder) {
                m_ft.requestRemoteFolder(remotePath, target, m_request.overwrite);
            } else {
                m_ft.requestRemoteFile(remotePath, target, m_request.overwrite);
            }
        });
    }

    void put(const std::string& local, const std::string& remoteFolder) {
        std::error_code ec;
        // status follows links, so a link to a file or folder is accepted like the thing it points
        // to.
        const fs::file_status status = fs::status(local, ec);
        if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
            throw util::Error("No such local file or folder: " + local);
        }
        transfer([&] { m_ft.offerLocalFile(local, remoteFolder); });
        // The peer lists the folder only after it has taken the whole file: the upload is
        // complete when the file is there with its size.
        std::string name = local;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        // The last component is the name to look for: "/tmp/a/" gives "a". Without a slash
        // find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole text.
        name = name.substr(name.find_last_of('/') + 1);
        const std::vector<transfer::RemoteEntry> entries = list(remoteFolder);
        const transfer::RemoteEntry* entry = find(entries, name);
        // Tested ahead of the general check below, which would also fail here but could not say
        // that the archive did arrive.
        if (entry == nullptr && fs::is_directory(status) &&
            find(entries, "!UVNCDIR-" + name + ".zip") != nullptr) {
            throw util::Error("The partner kept the folder as the archive !UVNCDIR-" + name +
                              ".zip: it does not unpack folders");
        }
        // The entry must exist, be of the same kind and, for a file, have the local size. Folders
        // are not compared by size.
        if (entry == nullptr || entry->folder != fs::is_directory(status) ||
            (!entry->folder && entry->size != fs::file_size(local, ec))) {
            throw util::Error("The partner does not show " + remoteFolder + name +
                              " complete after the upload");
        }
    }

    // Shared by get and put: start() only begins the transfer, and this call blocks until
    // transferEnded has been reported.
    void transfer(const std::function<void()>& start) {
        m_events.reset();
        if (m_output.progress) {
            m_events.onProgress = [this](int32_t percent) { drawProgress(percent); };
        }
        start();
        m_events.waitUntil([&] { return m_events.ended.has_value(); }, m_session,
                           m_request.timeoutMs, "during the transfer");
        if (m_output.progress) {
            // Success fills the bar even if the last report was below 100; a failure leaves it
            // where it stopped. The line break follows in both cases so that later output starts
            // on its own line.
            if (*m_events.ended) drawProgress(100);
            std::fputc('\n', m_output.err);
        }
        if (!*m_events.ended) throw util::Error(transferFailure());
    }

    // Why the transfer failed: the window's last line, or, when the connection broke under
    // it, the session's own reason (which it records just after the transfer heard of it).
    std::string transferFailure() {
        std::string why = m_events.failureText();
        // Only a broken connection is worth waiting for. The loop looks every 20 ms, for at most
        // one time-out, and keeps the history line if the session recorded no reason.
        if (!m_ft.connected()) {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(m_request.timeoutMs);
            while (!m_session.ended() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            const std::string failure = m_session.failure();
            if (!failure.empty()) why = failure;
        }
        return why.empty() ? "The transfer failed" : why;
    }

    void drawProgress(int32_t percent) {
        constexpr int kWidth = 40;
        // 55 percent gives 55 * 40 / 100 = 22 marks and 18 blanks. The clamp keeps both counts
        // from going negative; the printed number is the reported one.
        const int filled = std::clamp(percent, 0, 100) * kWidth / 100;
        // The carriage return makes each drawing overwrite the previous one. Nothing here ends the
        // line, hence the explicit flush.
        std::fprintf(m_output.err, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                     std::string(kWidth - filled, ' ').c_str(), percent);
        std::fflush(m_output.err);
    }

    // Shared by mkdir, rm and mv, which the partner answers with a plain yes or no. On a no, the
    // last history line becomes the error text.
    void command(const std::function<void()>& send) {
        m_events.reset();
        send();
        m_events.waitUntil([&] { return m_events.answered.has_value(); }, m_session,
                           m_request.timeoutMs, "to the command");
        if (!*m_events.answered) throw util::Error(m_events.failureText());
    }

    viewer::HeadlessSession& m_session;
    const FilesRequest& m_request;
    const FilesOutput& m_output;
    util::ImmediateDispatcher m_ui;
    util::SystemClock m_clock;
    // Declared before m_ft and therefore destroyed after it, so the transfer never outlives its
    // observer. The dispatcher and clock it borrows come first for the same reason.
    Events m_events;
    transfer::FileTransfer m_ft{m_ui, m_clock};
};

}  // namespace

FilesRequest parseFilesRequest(const std::vector<std::string>& words) {
    struct Form {
        const char* word;
        FilesOperation operation;
        size_t count;
        const char* usage;
    };
    // count is the number of paths after the operation word. runStarted() indexes the arguments
    // without checking, so it must cover the highest index used there.
    static const Form forms[] = {
        {"ls", FilesOperation::List, 1, "ls REMOTE_DIR"},
        {"get", FilesOperation::Get, 2, "get REMOTE_PATH LOCAL_PATH"},
        {"put", FilesOperation::Put, 2, "put LOCAL_PATH REMOTE_DIR"},
        {"mkdir", FilesOperation::MakeFolder, 1, "mkdir REMOTE_PATH"},
        {"rm", FilesOperation::Remove, 1, "rm REMOTE_PATH"},
        {"mv", FilesOperation::Move, 2, "mv REMOTE_OLD REMOTE_NEW"},
    };
    if (words.empty()) throw util::Error("files needs an operation: ls, get, put, mkdir, rm or mv");
    for (const Form& form : forms) {
        if (words[0] != form.word) continue;
        // The operation word is counted too: "get X" has two words where get needs 2 + 1 = 3, so
        // the user sees the usage line.
        if (words.size() != form.count + 1) {
            throw util::Error(std::string("usage: lumora-cli files TARGET ") + form.usage);
        }
        for (size_t i = 1; i < words.size(); ++i) {
            if (words[i].empty()) throw util::Error(std::string("empty path in ") + form.word);
        }
        // Only the operation and its paths are filled in; timeoutMs and overwrite keep their
        // defaults for the caller to change.
        FilesRequest request;
        request.operation = form.operation;
        request.arguments.assign(words.begin() + 1, words.end());
        return request;
    }
    throw util::Error("unknown files operation '" + words[0] + "'");
}

void runFilesRequest(viewer::HeadlessSession& session, int32_t startTimeoutMs,
                     const FilesRequest& request, const FilesOutput& output) {
    FilesRun run(session, request, output);
    run.run(startTimeoutMs);
}

}  // namespace cli
