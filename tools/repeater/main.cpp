// lumora-repeater: the repeater as a program. Reads its configuration file (INI, section
// [Repeater]), logs to the journal (standard error without one), writes each pair and each
// session's byte counts to the broker's record database when it shares it, and stops cleanly
// on SIGTERM or Ctrl+C (sessions still open are recorded as ended). The command-line options
// of the development repeater still work and override the file.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ConfigValues.h"
#include "Repeater.h"
#include "ServerLog.h"
#include "RepeaterConfig.h"
#include "core/BuildConfig.h"

namespace {

void usage() {
    std::printf(
        "usage: lumora-repeater [--config FILE | --no-config] [--viewer-port N]\n"
        "                       [--server-port N] [--bind ADDRESS] [--pair-timeout S]\n"
        "                       [--max-sessions N] [--database SPEC] [--names LIST]\n"
        "                       [--quiet] [--stderr]\n"
        "       lumora-repeater --help | --version\n"
        "Pairs viewers (port 5901) with screen-sharing servers (port 5500) that send the same\n"
        "\"ID:digits\" block and relays their bytes. Settings come from FILE (default\n"
        "%s when it exists; without one: 127.0.0.1, 60 s to pair, 32 sessions);\n"
        "options override them. Stops on SIGTERM or Ctrl+C. See lumora-repeater(8).\n",
        servers::kDefaultRepeaterConfig);
}

// Exit status 2 stands for a bad command line or configuration; a failure while starting or
// running the repeater returns 1 from main instead. std::exit does not unwind the stack, so this
// is for use before the Repeater exists.
[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "lumora-repeater: %s\n", text.c_str());
    std::exit(2);
}

// Reads seconds, fractions allowed, and returns milliseconds: "0.5" gives 500. A tiny value such
// as "0.0001" rounds to 0 and is raised to 1, so the time-out is never zero.
int seconds(const std::string& what, const std::string& text) {
    return std::max(1, static_cast<int>(std::lround(servers::parsePositive(what, text, 86400) * 1000)));
}

}  // namespace

// Goes through the arguments three times: for --version, for the configuration file, and for the
// options, which must come after the file has been read so that they override it. Only then are
// the log, the signal mask and the repeater set up, in that order.
int main(int argc, char** argv) {
    // Before the configuration, which may be unreadable.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("lumora-repeater %s\n", build_config::kProgramVersion);
            return 0;
        }
    }
    std::string configPath;
    bool configGiven = false;
    for (int i = 1; i < argc; ++i) {
        // A --config without a value is passed over here; the option loop below reports it through
        // next().
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            configPath = argv[++i];
            configGiven = true;
        } else if (std::strcmp(argv[i], "--no-config") == 0) {
            configGiven = true;
        }
    }
    // A default file that is absent or unreadable is skipped silently, whereas a file named with
    // --config must be readable or the program fails.
    if (!configGiven && ::access(servers::kDefaultRepeaterConfig, R_OK) == 0) configPath = servers::kDefaultRepeaterConfig;

    // Without a file: the development defaults, as the demo and the tests use them.
    servers::RepeaterSettings settings;
    // Set before the file is read, because reading one replaces the whole settings object, these
    // three values included.
    settings.options.viewerPort = 5901;
    settings.options.serverPort = 5500;
    settings.options.logEvents = true;
    try {
        if (!configPath.empty()) settings = servers::readRepeaterConfig(configPath);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    servers::RepeaterOptions& options = settings.options;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Moves i on to the value, so the loop does not take the value for an option of its
            // own.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) fail(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--help" || arg == "-h") {
                usage();
                return 0;
            } else if (arg == "--config") {
                // The path was used above; it is only stepped over here.
                next();
            } else if (arg == "--no-config") {
            } else if (arg == "--viewer-port") {
                options.viewerPort = servers::parseNumber(arg, next(), 0, 65535);
            } else if (arg == "--server-port") {
                options.serverPort = servers::parseNumber(arg, next(), 0, 65535);
            } else if (arg == "--bind") {
                options.bindAddress = next();
            } else if (arg == "--pair-timeout") {
                options.pairTimeoutMs = seconds(arg, next());
            } else if (arg == "--max-sessions") {
                options.maxSessions = servers::parseNumber(arg, next(), 1, 10000);
                // Room for both sides of every session to wait for their partner.
                options.maxWaiting = std::max(options.maxWaiting, 2 * options.maxSessions);
                // These limits are raised and never lowered. With the development defaults,
                // --max-sessions 500 gives maxWaiting 1000, maxPairsPerAddress 500 and
                // maxWaitingPerAddress 1000; the last is computed from the maxWaiting already
                // raised, so the order matters.
                options.maxPairsPerAddress = std::max(options.maxPairsPerAddress, options.maxSessions);
                options.maxWaitingPerAddress = std::max(options.maxWaitingPerAddress, options.maxWaiting);
            } else if (arg == "--database") {
                options.database = next();
            } else if (arg == "--names") {
                options.names = servers::parseRepeaterNames(next());
            } else if (arg == "--quiet") {
                options.logEvents = false;
                settings.verbosity = servers::LogPriority::Warning;
            } else if (arg == "--stderr") {
                settings.journal = false;
            } else {
                std::fprintf(stderr, "lumora-repeater: unknown argument %s\n", arg.c_str());
                usage();
                return 2;
            }
        }
    } catch (const std::exception& e) {
        fail(e.what());
    }
    servers::configureServerLog("lumora-repeater", settings.verbosity, settings.journal);

    // The signals are taken synchronously by sigwait below, in this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Must come before the Repeater is constructed: a new thread inherits the mask. With the
    // signals open in the relay thread, SIGTERM could be delivered there and end the process
    // without stop().
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a socket whose peer has gone then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    try {
        servers::Repeater repeater(options);
        // The ports are asked of the repeater, not taken from the options, where 0 means that the
        // system chooses one.
        servers::serverLog(servers::LogPriority::Notice, "listening",
                           {{"EVENT", "start"}, {"BIND", options.bindAddress},
                            {"VIEWER_PORT", std::to_string(repeater.viewerPort())},
                            {"SERVER_PORT", std::to_string(repeater.serverPort())},
                            {"DATABASE", options.database.empty()
                                             ? "none"
                                             : servers::databaseKind(options.database)}});
        int received = 0;
        // A signal that arrived since the mask was set is still pending and is taken here at once.
        sigwait(&signals, &received);
        servers::serverLog(servers::LogPriority::Notice, "stopping", {{"EVENT", "stop"}});
        repeater.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-repeater: %s\n", e.what());
        return 1;
    }
    return 0;
}
