// The folders the program works with: its own folder, the per-user data folder and the system
// temporary folder. Every folder text ends in "/". The functions read the environment and the
// file system on each call; they keep no state and may be called from any thread.
#pragma once

#include <string>

namespace platform {

// The per-user folder: $LUMORA_HOME when set, otherwise $XDG_DATA_HOME (or ~/.local/share)
// followed by "Tarnwick/". Missing folders on the way are created with mode 0700; an existing
// per-user folder open to group or others is narrowed to 0700 unless it is a shared folder
// (sticky bit) or belongs to another user. Throws util::Error when it cannot be created.
std::string userFolder();

// The folder of the running executable; "" when it cannot be determined.
std::string programFolder();

// The file name of the running executable; "lumora" when it cannot be determined.
std::string executableName();

// $TMPDIR, $TMP or $TEMP (the first one set), otherwise "/tmp".
std::string tempFolder();

// True when the screen-sharing server ships beside the program: programFolder + "ssvnc/x11vnc"
// is a file (or a link to one). Decides the edition at start-up.
bool isSupportedPersonEdition(const std::string& programFolder);

}  // namespace platform
