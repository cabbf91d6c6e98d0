// lumora-broker: the broker as a program. Reads its configuration file (INI, section
// [Broker]), keeps its private key and its connection records on disk, logs to the journal
// (standard error without one), reloads on SIGHUP and stops cleanly on SIGTERM or Ctrl+C.
// The command-line options of the development broker still work and override the file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Broker.h"
#include "BrokerConfig.h"
#include "ServerLog.h"
#include "core/BuildConfig.h"

namespace {

void usage() {
    std::printf(
        "usage: lumora-broker [--config FILE | --no-config] [--port N] [--bind ADDRESS]\n"
        "                     [--repeater HOST] [--key-file FILE] [--key-out FILE]\n"
        "                     [--database SPEC] [--min-version V] [--quiet] [--verbose]\n"
        "                     [--stderr]\n"
        "       lumora-broker --generate-key [--config FILE] [--key-file FILE]\n"
        "       lumora-broker --help | --version\n"
        "Runs the broker. Settings come from FILE (default %s when it exists;\n"
        "without one: 127.0.0.1 port 5555, records and key in memory); options override\n"
        "them. --generate-key makes the private key when it is missing and exits. SIGHUP\n"
        "reloads the limits, the repeater and the minimum version; SIGTERM or Ctrl+C stops.\n"
        "See lumora-broker(8).\n",
        servers::kDefaultBrokerConfig);
}

// Status 2 stands for bad arguments or configuration, against 1 for a broker that fails. std::exit
// does not destroy the locals of main, so this is for use before the Broker exists.
[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "lumora-broker: %s\n", text.c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    // Before the configuration, which may be unreadable.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("lumora-broker %s\n", build_config::kProgramVersion);
            return 0;
        }
    }
    std::string configPath;
    bool configGiven = false;
    bool generateOnly = false;
    // First pass: the configuration file, so the other options override it.
    for (int i = 1; i < argc; ++i) {
        // The value is skipped so that it is not read as an option. A trailing --config without
        // one falls through here and is refused by next() in the second pass.
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
            configPath = argv[++i];
            configGiven = true;
        } else if (std::strcmp(argv[i], "--no-config") == 0) {
            // configGiven with an empty configPath means no file at all: the default one is not
            // looked for.
            configGiven = true;
        }
    }
    // The default file is used only if this user can read it; a file named with --config must be
    // readable or the start fails.
    if (!configGiven && ::access(servers::kDefaultBrokerConfig, R_OK) == 0)
        configPath = servers::kDefaultBrokerConfig;

    // Without a file: the development defaults (127.0.0.1 port 5555, records and key in
    // memory, traffic logged), as the demo and the tests use it.
    servers::BrokerSettings settings;
    settings.options = servers::BrokerOptions{};
    settings.options.port = 5555;
    settings.options.logTraffic = true;
    settings.verbosity = servers::LogPriority::Debug;
    try {
        // Assigns the whole structure, so none of the development values above survive once a file
        // has been read.
        if (!configPath.empty()) settings = servers::readBrokerConfig(configPath);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    servers::BrokerOptions& options = settings.options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves the loop's own index: for "--port 6000" at 1, i becomes 2 here and the loop goes
        // on at 3.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) fail(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (arg == "--config") {
            // The path was used in the first pass, but it must be consumed here too, or it would
            // be reported as an unknown argument.
            next();
        } else if (arg == "--no-config") {
        } else if (arg == "--port") {
            options.port = servers::parseNumber(arg, next(), 0, 65535);
        } else if (arg == "--repeater") {
            options.repeater = next();
        } else if (arg == "--key-out") {
            options.keyOut = next();
        } else if (arg == "--key-file") {
            options.keyFile = next();
        } else if (arg == "--database") {
            options.database = next();
        } else if (arg == "--min-version") {
            options.minVersion = next();
        } else if (arg == "--bind") {
            options.bindAddress = next();
        } else if (arg == "--quiet") {
            options.logTraffic = false;
            settings.verbosity = servers::LogPriority::Warning;
        } else if (arg == "--verbose") {
            options.logTraffic = true;
            settings.verbosity = servers::LogPriority::Debug;
        } else if (arg == "--stderr") {
            settings.journal = false;
        } else if (arg == "--generate-key") {
            // Only noted here, since a later --key-file may still name the file to generate.
            generateOnly = true;
        } else {
            std::fprintf(stderr, "lumora-broker: unknown argument %s\n", arg.c_str());
            usage();
            return 2;
        }
    }
    // Waits for the second pass because --quiet, --verbose and --stderr change its arguments, and
    // precedes the Broker so that the log is set up before its threads run.
    servers::configureServerLog("lumora-broker", settings.verbosity, settings.journal);

    if (generateOnly) {
        if (options.keyFile.empty()) fail("--generate-key needs a key file (KeyFile= or --key-file)");
        try {
            // The key size matters only when a key is generated: an existing 2048-bit file stays
            // as it is even with KeyBits=4096.
            const bool made = servers::Broker::ensureKeyFile(options.keyFile, options.keyBits);
            std::printf("%s %s\n", made ? "generated" : "kept the existing", options.keyFile.c_str());
        } catch (const std::exception& e) {
            fail(e.what());
        }
        return 0;
    }

    // The signals are taken synchronously by sigwait below, in this thread only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    // Must come before the Broker is constructed, because new threads inherit this mask. A thread
    // with SIGTERM unblocked could take it with the default action and end the process without
    // stop(). A signal that arrives during construction stays pending until sigwait.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);

    try {
        servers::Broker broker(options);
        // The port comes from the broker, not the options, because port 0 lets the system choose
        // one.
        servers::serverLog(servers::LogPriority::Notice, "listening",
                           {{"EVENT", "start"}, {"BIND", options.bindAddress},
                            {"PORT", std::to_string(broker.port())},
                            {"REPEATER", options.repeater},
                            {"DATABASE", servers::databaseKind(options.database)}});
        for (;;) {
            int received = 0;
            // Pending signals of one kind do not queue, so several SIGHUPs during a reload may
            // lead to just one more. That is enough, as the file is read afresh each time.
            sigwait(&signals, &received);
            if (received != SIGHUP) break;
            if (configPath.empty()) {
                servers::serverLog(servers::LogPriority::Notice, "reload: no configuration file");
                continue;
            }
            try {
                // The whole file is parsed before the broker is touched, so a bad value under any
                // key read leaves the running settings unchanged. Only the three members of
                // BrokerReload are passed on; a changed Port or KeyFile waits for a restart.
                const servers::BrokerSettings fresh = servers::readBrokerConfig(configPath);
                broker.reload({fresh.options.repeater, fresh.options.minVersion,
                               fresh.options.limits});
                servers::serverLog(servers::LogPriority::Notice, "configuration reloaded",
                                   {{"EVENT", "reload"}});
            } catch (const std::exception& e) {
                // Caught inside the loop, because the outer handler would end the program over a
                // mistake in the file.
                servers::serverLog(servers::LogPriority::Error,
                                   std::string("reload failed, settings kept: ") + e.what());
            }
        }
        servers::serverLog(servers::LogPriority::Notice, "stopping", {{"EVENT", "stop"}});
        broker.stop();
    } catch (const std::exception& e) {
        // By now unwinding has destroyed the broker, if it was constructed at all. The message
        // also goes to standard error, since the log may be going to the journal, where someone
        // starting the program by hand would not see it.
        servers::serverLog(servers::LogPriority::Error, e.what());
        std::fprintf(stderr, "lumora-broker: %s\n", e.what());
        return 1;
    }
    return 0;
}
