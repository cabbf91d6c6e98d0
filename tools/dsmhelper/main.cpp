// lumora-dev-dsm-helper: the development stand-in for the encrypting repeater helper that the
// supported edition starts beside x11vnc. Exit status: 0 when the session ended by a close,
// 1 on a failure (among them a failed client authentication), 2 for a wrong command line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "DsmHelper.h"
#include "HelperOptions.h"

namespace {

constexpr const char* kUsage =
    "usage: lumora-dev-dsm-helper rev:securevnc KEYFILE|none LOCALPORT HOST:PORT -id ID "
    "-cmd \"SERVER COMMAND\" [-keytimeout MS]\n"
    "Starts SERVER COMMAND with localhost:PORT appended (for x11vnc's -connect_or_exit), where\n"
    "PORT is LOCALPORT or, when that is taken or 0, a free one; connects to the repeater at\n"
    "HOST:PORT with the ID, encrypts the session for the viewer and requires the viewer's\n"
    "client-authentication signature for the public key (DER) in KEYFILE unless it is none.\n"
    "A viewer that has begun the key exchange must finish it within MS milliseconds\n"
    "(10000); otherwise the session ends.\n";

// A signal handler receives no user data, so the write end of the stop pipe reaches onSignal()
// through this global.
int g_stopWrite = -1;

// Turns a signal into a readable descriptor, using only write(), which is among the calls allowed
// in a handler. The result is ignored: if the pipe is full, earlier bytes already keep the read
// end readable.
void onSignal(int) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stopWrite, &b, 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    devtools::HelperOptions options;
    try {
        options = devtools::parseHelperArguments(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-dev-dsm-helper: %s\n%s", e.what(), kUsage);
        return 2;
    }

    int stopPipe[2] = {-1, -1};
    // O_CLOEXEC keeps both ends out of any program the helper executes. O_NONBLOCK keeps the
    // handler from blocking on a full pipe.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("lumora-dev-dsm-helper: pipe");
        return 1;
    }
    // Must be set before the handlers are installed, or an early signal would write to descriptor
    // -1 and be lost.
    g_stopWrite = stopPipe[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        // Gets the read end only; a return without an exception is what gives exit status 0.
        devtools::runDsmHelper(options, stopPipe[0]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-dev-dsm-helper: %s\n", e.what());
        return 1;
    }
    return 0;
}
