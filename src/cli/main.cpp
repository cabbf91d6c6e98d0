// lumora-cli: snapshot and files (directly or through the broker as a supporter), record and
// replay on top
// of the core's headless client. This file only parses arguments, reads the key files, gathers
// what the broker is told about this machine and prints; the sessions are core code.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QImage>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cli/ChatCommand.h"
#include "cli/CliOptions.h"
#include "cli/ExportCommand.h"
#include "cli/FilesCommand.h"
#include "cli/HeadlessSupporter.h"
#include "core/BuildConfig.h"
#include "core/broker/ReportExport.h"
#include "core/net/Resolver.h"
#include "core/platform/Files.h"
#include "core/platform/HostInfo.h"
#include "core/util/Clock.h"
#include "core/util/Errors.h"
#include "core/util/Strings.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"

namespace {

// The failure texts have a headline and a reason on separate lines: one line for the terminal
// (runs of line breaks become one blank; trailing blanks go). A reason may be a server's or
// a partner's text: its control characters are shown, never sent to the terminal.
std::string oneLine(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n') {
            out += text[i];
        } else if (i == 0 || text[i - 1] != '\n') {
            out += ' ';
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return util::visibleText(out);
}

// Peer text of several lines (the broker's report table): each line made visible.
std::string visibleLines(const std::string& text) {
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        out += util::visibleText(text.substr(pos, end - pos));
        if (end < text.size()) out += '\n';
        pos = end + 1;
    }
    return out;
}

// The first line of the password file, without its line break.
std::string readPasswordFile(const std::string& path) {
    std::string text;
    try {
        text = platform::readWholeFile(path);
    } catch (const util::Error&) {
        throw util::Error("cannot read password file " + path);
    }
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Asks on the controlling terminal without echo, as ssh and sudo do (standard input may be
// the chat's lines). Empty when there is no terminal.
std::string askPassword() {
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return {};
    termios saved{};
    const bool quiet = ::tcgetattr(tty, &saved) == 0;
    if (quiet) {
        termios noEcho = saved;
        noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(tty, TCSANOW, &noEcho);  // keep what was typed ahead
    }
    const char prompt[] = "VNC password: ";
    [[maybe_unused]] const ssize_t shown = ::write(tty, prompt, sizeof prompt - 1);
    std::string password;
    char c = 0;
    while (::read(tty, &c, 1) == 1 && c != '\n') {
        if (c != '\r') password += c;
    }
    if (quiet) ::tcsetattr(tty, TCSAFLUSH, &saved);
    [[maybe_unused]] const ssize_t newline = ::write(tty, "\n", 1);
    ::close(tty);
    return password;
}

// A whole key file; a folder or an unreadable file is named with the system's reason.
std::string readTextFile(const std::string& path) {
    try {
        return platform::readWholeFile(path);
    } catch (const util::Error& e) {
        throw util::Error("cannot read key file " + path + ": " + e.what());
    }
}

// The client key as the hex text the connection record keeps: PEM is unwrapped to its DER.
std::string readClientKeyHex(const std::string& path) {
    std::string data = readTextFile(path);
    const size_t begin = data.find("-----BEGIN");
    if (begin != std::string::npos) {
        const size_t bodyStart = data.find('\n', begin);
        const size_t bodyEnd = data.find("-----END", bodyStart);
        if (bodyStart == std::string::npos || bodyEnd == std::string::npos) {
            throw util::Error("key file " + path + " is not PEM or DER");
        }
        data = util::base64Decode(data.substr(bodyStart, bodyEnd - bodyStart));
    }
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

void writeTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a write that fails only then, such as on a full disk, is
    // still seen by the test below. A file that could not be opened ends in the same error. An
    // existing file is replaced.
    out.close();
    if (!out) throw util::Error("cannot write " + path);
}

// The image format follows from the file extension of path; an extension that Qt cannot write
// makes save return false and ends in the error. fb must stay alive while image is used, since
// image only points at its pixels.
void saveImage(const viewer::Snapshot& fb, const std::string& path) {
    // The pixels are opaque 0xAARRGGBB words: QImage's RGB32 layout, wrapped without a copy.
    const QImage image(reinterpret_cast<const uchar*>(fb.pixels.data()), fb.width, fb.height,
                       fb.width * 4, QImage::Format_RGB32);
    if (!image.save(QString::fromStdString(path))) throw util::Error("cannot write " + path);
}

// This program's own peak: VmHWM belongs to the memory of the running program, while
// getrusage's maximum carries over the peak of the process that started it (fork keeps it,
// exec does not reset it).
void printStats() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            std::fprintf(stderr, "peak memory: %.1f MiB\n", std::atof(line.c_str() + 6) / 1024.0);
            return;
        }
    }
}

// Runs work over a session that is not started yet, with the time it may take to start: to
// HOST directly, or as a supporter through the broker (the partner's ID is given back after,
// also when the work fails).
void withSession(const cli::CliOptions& o,
                 const std::function<void(viewer::HeadlessSession&, int32_t)>& work) {
    if (!o.viaBroker) {
        viewer::HeadlessSession session(o.session);
        work(session, o.session.timeoutMs);
        return;
    }
    // Clock and resolver are declared before the supporter, which borrows them, so they are
    // destroyed after it.
    util::SystemClock clock;
    net::SystemResolver resolver;
    cli::HeadlessSupporter supporter(o.supporter, resolver, clock);
    const ConnectionRecord connection = supporter.requestPartner();
    try {
        // The session lives inside the try block so that it is gone before the partner ID is
        // released, both on the normal path and when work throws.
        viewer::HeadlessSession session(connection, o.supporter.jpegQuality);
        // Read only now, so the session's start gets what the broker steps have left over.
        work(session, supporter.remainingMs());
    } catch (const std::exception&) {
        supporter.releasePartner();
        throw;
    }
    supporter.releasePartner();
}

int run(const cli::CliOptions& o) {
    switch (o.command) {
        case cli::Command::Help:
            std::fputs(cli::usageText(o.helpFor).c_str(), stdout);
            return 0;
        case cli::Command::Version:
            std::printf("lumora-cli %s\n", build_config::kProgramVersion);
            return 0;
        case cli::Command::Snapshot: {
            viewer::Snapshot fb;
            if (o.viaBroker) {
                util::SystemClock clock;
                net::SystemResolver resolver;
                fb = cli::takeSupporterSnapshot(o.supporter, resolver, clock);
            } else {
                fb = viewer::takeSnapshot(o.session);
            }
            saveImage(fb, o.out);
            std::printf("%s: %dx%d\n", o.out.c_str(), fb.width, fb.height);
            if (o.stats) std::fputs(viewer::figuresText(fb.figures).c_str(), stderr);
            return 0;
        }
        case cli::Command::Record: {
            const viewer::RecordResult r = viewer::recordSession(o.session, o.out, o.seconds);
            std::printf("%s: %d updates, %llu bytes\n", o.out.c_str(), r.updates,
                        static_cast<unsigned long long>(r.bytes));
            if (o.stats) std::fputs(viewer::figuresText(r.figures).c_str(), stderr);
            if (r.endedEarly.empty()) return 0;
            // The file is kept: what came before the end is a valid recording.
            std::fprintf(stderr, "lumora-cli: the recording stopped after %.1f s of %g s: %s\n",
                         r.recordedSeconds, o.seconds, oneLine(r.endedEarly).c_str());
            return 1;
        }
        case cli::Command::Files: {
            cli::FilesOutput output;
            output.progress = ::isatty(STDERR_FILENO) != 0;
            withSession(o, [&](viewer::HeadlessSession& session, int32_t startMs) {
                cli::runFilesRequest(session, startMs, o.files, output);
            });
            return 0;
        }
        case cli::Command::Chat:
            withSession(o, [](viewer::HeadlessSession& session, int32_t startMs) {
                cli::runChat(session, startMs, STDIN_FILENO, stdout);
            });
            return 0;
        case cli::Command::Report: {
            util::SystemClock clock;
            net::SystemResolver resolver;
            cli::HeadlessSupporter supporter(o.supporter, resolver, clock);
            const broker::ReportTable table = supporter.requestReport(o.localTime);
            if (!o.csvOut.empty()) writeTextFile(o.csvOut, broker::reportCsv(table));
            if (!o.htmlOut.empty()) {
                writeTextFile(o.htmlOut,
                              broker::reportHtml(table, broker::kConnectionsReportTitle));
            }
            if (o.csvOut.empty() && o.htmlOut.empty()) {
                std::fputs(visibleLines(broker::reportText(table)).c_str(), stdout);
            }
            return 0;
        }
        case cli::Command::Export:
            return cli::runExport(o.in, o.out, o.fps, stdout, stderr, ::isatty(STDERR_FILENO) != 0);
        case cli::Command::Replay: {
            viewer::RecordingReader recording(o.in);
            const viewer::ReplayResult r = viewer::replayRecording(recording);
            const double mpix = r.pixels / 1e6;
            std::printf(
                "%lld updates, %lld rectangles, %.2f Mpixels in %.3f s (%.1f updates/s, "
                "%.1f Mpixels/s)\n",
                static_cast<long long>(r.updates), static_cast<long long>(r.rectangles), mpix,
                r.seconds, r.seconds > 0 ? r.updates / r.seconds : 0.0,
                r.seconds > 0 ? mpix / r.seconds : 0.0);
            for (const auto& [encoding, count] : r.rectsByEncoding) {
                std::printf("  encoding %d: %lld rectangles\n", encoding,
                            static_cast<long long>(count));
            }
            std::fputs(viewer::figuresText(r.figures).c_str(), stdout);
            if (!o.out.empty()) saveImage(r.last, o.out);
            return 0;
        }
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    cli::CliOptions options;
    try {
        options = cli::parseArguments(args);
        if (!options.passwordFile.empty()) {
            options.session.password = readPasswordFile(options.passwordFile);
        } else if (options.session.password.empty()) {
            const char* fromEnvironment = std::getenv("LUMORA_PASSWORD");
            if (fromEnvironment != nullptr) options.session.password = fromEnvironment;
        }
        options.session.askPassword = askPassword;
        if (!options.clientKeyFile.empty()) {
            options.session.clientKeyHex = readClientKeyHex(options.clientKeyFile);
        }
        if (options.viaBroker) {
            options.supporter.brokerKeyPem = readTextFile(options.brokerKeyFile);
            options.supporter.brokerKeyFile = options.brokerKeyFile;
            platform::SystemProcessRunner processes;
            options.supporter.computerName = platform::computerName();
            options.supporter.platformTag = platform::platformTag();
            options.supporter.macAddress = platform::macAddress(processes);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-cli: %s\n%s", e.what(),
                     "Try 'lumora-cli --help' or 'lumora-cli COMMAND --help'.\n");
        return 2;
    }
    int status = 1;
    try {
        status = run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-cli: %s\n", oneLine(e.what()).c_str());
        status = 1;
    } catch (...) {
        std::fprintf(stderr, "lumora-cli: unexpected error\n");
        status = 1;
    }
    if (options.stats) printStats();
    return status;
}
