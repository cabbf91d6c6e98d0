// lumora-dev-repeater: the development repeater as a program, for the local demo and by hand.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DevRepeater.h"

namespace {

void usage() {
    std::printf(
        "usage: lumora-dev-repeater [--viewer-port N] [--server-port N] [--bind ADDRESS]\n"
        "                           [--pair-timeout S] [--max-sessions N] [--quiet]\n"
        "Pairs viewers (port 5901) with screen-sharing servers (port 5500) that send the same\n"
        "\"ID:digits\" block and relays their bytes. Listens on ADDRESS (127.0.0.1); an\n"
        "unpaired connection is closed after S seconds (60); at most N sessions (32) run at\n"
        "once. Logs to standard error unless --quiet. Stops on SIGTERM or Ctrl+C.\n");
}

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "lumora-dev-repeater: %s\n", text.c_str());
    std::exit(2);
}

// A whole decimal number within [low, high], or the program ends with an error.
long number(const std::string& arg, const std::string& text, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high)
        fail(arg + " needs a number between " + std::to_string(low) + " and " +
             std::to_string(high));
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    devtools::DevRepeaterOptions options;
    options.viewerPort = 5901;
    options.serverPort = 5500;
    options.logEvents = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg == "--viewer-port") {
            options.viewerPort = static_cast<int>(number(arg, next(), 0, 65535));
        } else if (arg == "--server-port") {
            options.serverPort = static_cast<int>(number(arg, next(), 0, 65535));
        } else if (arg == "--bind") {
            options.bindAddress = next();
        } else if (arg == "--pair-timeout") {
            const std::string text = next();
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 86400)
                fail("--pair-timeout needs a number of seconds above 0, at most 86400");
            options.pairTimeoutMs = std::max(1, static_cast<int>(std::lround(seconds * 1000)));
        } else if (arg == "--max-sessions") {
            options.maxSessions = static_cast<int>(number(arg, next(), 1, 10000));
            // Room for both sides of every session to wait for their partner.
            options.maxWaiting = std::max(options.maxWaiting, 2 * options.maxSessions);
        } else if (arg == "--quiet") {
            options.logEvents = false;
        } else {
            std::fprintf(stderr, "lumora-dev-repeater: unknown argument %s\n", arg.c_str());
            usage();
            return 2;
        }
    }

    // The signals are taken synchronously by sigwait below, in this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        devtools::DevRepeater repeater(options);
        if (options.logEvents)
            std::fprintf(stderr, "lumora-dev-repeater: viewers on %s port %d, servers on port %d\n",
                         options.bindAddress.c_str(), repeater.viewerPort(), repeater.serverPort());
        int received = 0;
        sigwait(&signals, &received);
        if (options.logEvents) std::fprintf(stderr, "lumora-dev-repeater: stopping\n");
        repeater.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-dev-repeater: %s\n", e.what());
        return 1;
    }
    return 0;
}
