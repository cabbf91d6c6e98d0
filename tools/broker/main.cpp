// lumora-dev-broker: the development broker as a program, for the local demo and by hand.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DevBroker.h"

namespace {

void usage() {
    std::printf(
        "usage: lumora-dev-broker --port N --repeater HOST --key-out FILE [--min-version V]\n"
        "                         [--bind ADDRESS] [--quiet]\n"
        "Runs a broker on ADDRESS (127.0.0.1) port N, writes its public key to FILE (PEM),\n"
        "and names HOST as the default repeater. Stops on SIGTERM or Ctrl+C.\n");
}

}  // namespace

int main(int argc, char** argv) {
    devtools::DevBrokerOptions options;
    options.port = 5555;
    options.logTraffic = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "lumora-dev-broker: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg == "--port") {
            options.port = std::atoi(next().c_str());
        } else if (arg == "--repeater") {
            options.repeater = next();
        } else if (arg == "--key-out") {
            options.keyOut = next();
        } else if (arg == "--min-version") {
            options.minVersion = next();
        } else if (arg == "--bind") {
            options.bindAddress = next();
        } else if (arg == "--quiet") {
            options.logTraffic = false;
        } else {
            std::fprintf(stderr, "lumora-dev-broker: unknown argument %s\n", arg.c_str());
            usage();
            return 2;
        }
    }
    if (options.port < 0 || options.port > 65535) {
        std::fprintf(stderr, "lumora-dev-broker: the port must be between 0 and 65535\n");
        return 2;
    }

    // The signals are taken synchronously by sigwait below, in this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        devtools::DevBroker broker(options);
        std::fprintf(stderr, "lumora-dev-broker: listening on %s port %d, repeater %s\n",
                     options.bindAddress.c_str(), broker.port(), options.repeater.c_str());
        int received = 0;
        sigwait(&signals, &received);
        std::fprintf(stderr, "lumora-dev-broker: stopping\n");
        broker.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-dev-broker: %s\n", e.what());
        return 1;
    }
    return 0;
}
