#include "core/broker/ProgramArguments.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/util/Errors.h"

namespace broker {

namespace {

// Qt's options that take the next argument as their value (QGuiApplication, QApplication).
constexpr std::array<std::string_view, 15> kQtOptionsWithValue = {
    "-platform",      "-platformpluginpath",
    "-platformtheme", "-plugin",
    "-qmljsdebugger", "-qwindowgeometry",
    "-geometry",      "-qwindowtitle",
    "-title",         "-qwindowicon",
    "-display",       "-name",
    "-session",       "-style",
    "-stylesheet"};

bool isQtOptionWithValue(std::string_view option) {
    return std::find(kQtOptionsWithValue.begin(), kQtOptionsWithValue.end(), option) !=
           kQtOptionsWithValue.end();
}

}  // namespace

ProgramArguments parseProgramArguments(const std::vector<std::string>& args) {
    ProgramArguments result;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw util::Error(a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            result.action = ProgramArguments::Action::Help;
        } else if (a == "--version") {
            result.action = ProgramArguments::Action::Version;
        } else if (a == "--connect") {
            result.connectId = value();
        } else if (a.starts_with("--connect=")) {
            result.connectId = a.substr(10);
        } else if (a == "--play") {
            result.playFile = value();
        } else if (a.starts_with("--play=")) {
            result.playFile = a.substr(7);
        } else if (a.starts_with("--")) {
            throw util::Error("unknown option " + a.substr(0, a.find('=')));
        } else if (a.starts_with("-") && a.size() > 1) {
            if (isQtOptionWithValue(a)) ++i;  // Qt reads the option and its value itself
        } else {
            throw util::Error("unexpected argument '" + a + "'");
        }
    }
    return result;
}

std::string programUsageText() {
    return "usage: lumora [--connect ID | --play FILE]\n"
           "       lumora --help | --version\n"
           "Starts the remote-support program: the edition with the screen-sharing server beside\n"
           "the program shows this computer's ID; the other one connects to a partner's.\n"
           "  --connect ID   connect to the partner with this nine-digit ID once the broker\n"
           "                 answers (supporter edition)\n"
           "  --play FILE    show a recording, without the main window\n"
           "  --help         show this text\n"
           "  --version      show the program's version\n"
           "Qt's own options (-platform NAME, -style NAME, ...) are passed to Qt.\n";
}

}  // namespace broker
