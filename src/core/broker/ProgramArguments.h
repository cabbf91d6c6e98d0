// The command line of the lumora program, read before the application object exists, so that
// --help, --version and a mistyped option answer on the terminal without opening a window (and
// without needing a display). Qt's own options (one dash: -platform NAME, -style NAME,
// -reverse, ...) are left for Qt. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace broker {

struct ProgramArguments {
    enum class Action { Run, Help, Version };
    Action action = Action::Run;
    std::optional<std::string> connectId;  // --connect ID: the partner to connect to at start
    std::optional<std::string> playFile;   // --play FILE: a recording, without the main window
};

// args without the program name. Throws util::Error "unknown option --x", "--play needs a
// value" or "unexpected argument 'x'".
ProgramArguments parseProgramArguments(const std::vector<std::string>& args);

// The text printed for --help.
std::string programUsageText();

}  // namespace broker
