// lumora-cli files: one file-transfer operation on a partner's machine over a session of its
// own - list a remote folder, download, upload, new folder, delete, rename. Remote paths are
// written as the peer writes them ("C:\tmp\x").
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace viewer {
class HeadlessSession;
}

namespace cli {

enum class FilesOperation { List, Get, Put, MakeFolder, Remove, Move };

struct FilesRequest {
    FilesOperation operation = FilesOperation::List;
    std::vector<std::string> arguments;  // the operation's paths, in the order of the usage
    int32_t timeoutMs = 30000;           // for each answer (a transfer: for each sign of progress)
    // get: replace what the local path holds (a folder is merged into); without it an existing
    // local file or folder is refused before anything is asked of the partner.
    bool overwrite = false;
};

// Parses "ls DIR", "get REMOTE LOCAL", "put LOCAL DIR", "mkdir PATH", "rm PATH",
// "mv OLD NEW". Throws util::Error with a message for the user.
FilesRequest parseFilesRequest(const std::vector<std::string>& words);

// Output of a run: listing lines go to out; progress (only when progress is set, i.e. on a
// terminal) and nothing else to err.
struct FilesOutput {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool progress = false;
};

// Registers a file transfer with session (not started yet), starts it, runs the request and
// stops the session. Throws util::Error with what went
// wrong (the permission refusal, the peer's history line of a failed transfer, a time-out, the
// session's failure); returns normally only when the operation completed.
void runFilesRequest(viewer::HeadlessSession& session, int32_t startTimeoutMs,
                     const FilesRequest& request, const FilesOutput& output);

}  // namespace cli
