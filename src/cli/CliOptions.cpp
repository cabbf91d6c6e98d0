#include "cli/CliOptions.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "core/util/Errors.h"

namespace cli {

namespace {

const char* kConnectOptions =
    "  --repeater-id ID       connect through the repeater at HOST:PORT with this ID\n"
    "  --secure               use the encryption layer (needs --client-key)\n"
    "  --client-key FILE      client-authentication private key (PEM or DER)\n"
    "  --password P           VNC password (seen by other users of this machine: prefer\n"
    "                         --password-file, or LUMORA_PASSWORD in the environment; on a\n"
    "                         terminal lumora-cli asks when the server wants a password)\n"
    "  --password-file FILE   read the VNC password from the first line of FILE\n"
    "  --encoding E           raw|copyrect|rre|corre|hextile|zlib|zrle|tight: the only\n"
    "                         encoding offered to the server (default: automatic)\n"
    "  --color C              full|256|64|8|gray|bw (default: full)\n"
    "  --jpeg-quality Q       0-9, or 'off' to offer no JPEG quality level (default: 8)\n"
    "  --timeout S            give up after S seconds without a first framebuffer (default: 30)\n"
    "  --stats                print the session's figures (snapshot, record) and the peak memory\n"
    "                         use to standard error\n";

// strtol must stop at the terminator, so "80x" fails on the x. Empty text needs its own test,
// because strtol then returns 0 with end already at the terminator. A number too large for long
// comes back as the largest long and fails against hi. The limits passed in this file fit in 32
// bits, which keeps the final cast exact.
int32_t parseInt(const std::string& text, const std::string& what, long lo, long hi) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < lo || v > hi) {
        throw util::Error("invalid " + what + " '" + text + "'");
    }
    return static_cast<int32_t>(v);
}

// The test is written !(v > 0) so that NaN, which compares false, is refused together with zero
// and negative values. The ceiling of 86400 refuses infinity and keeps a later conversion to
// milliseconds at 86,400,000 or less, within int32_t.
double parseSeconds(const std::string& text, const std::string& what) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v > 0) || v > 86400) {
        throw util::Error("invalid " + what + " '" + text + "'");
    }
    return v;
}

// The display numbers of HOST:N; a larger N is a port.
constexpr long kDisplays = 100;
constexpr int32_t kDisplayBasePort = 5900;

// HOST, HOST:PORT, [IPv6]:PORT or a bare IPv6 literal; with displays, HOST:N for N below 100
// is display N.
void parseTarget(const std::string& text, viewer::HeadlessOptions& o, bool displays) {
    std::string host = text, port;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) throw util::Error("invalid host '" + text + "'");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') throw util::Error("invalid host '" + text + "'");
            port = text.substr(close + 2);
        }
    } else if (text.find(':') == text.rfind(':') && text.find(':') != std::string::npos) {
        host = text.substr(0, text.find(':'));
        port = text.substr(text.find(':') + 1);
    }
    if (host.empty()) throw util::Error("invalid host '" + text + "'");
    o.host = host;
    if (port.empty()) return;
    o.port = parseInt(port, "port", displays ? 0 : 1, 65535);
    if (displays && o.port < kDisplays) o.port += kDisplayBasePort;
}

}  // namespace

std::string usageText(const std::string& command) {
    if (command == "snapshot") {
        return std::string(
                   "usage: lumora-cli snapshot HOST[:PORT] [options] --out FILE.png\n"
                   "       lumora-cli snapshot --broker HOST[:PORT] --broker-key FILE "
                   "--partner ID\n"
                   "                           [options] --out FILE.png\n"
                   "Connects, waits for the first complete framebuffer and saves it as "
                   "an image\n(PNG; the file name's ending chooses the format).\n\n") +
               kConnectOptions +
               "\nThrough the broker, as a supporter (the partner is brought to a repeater and "
               "the\nsession always uses the encryption layer and client authentication):\n"
               "  --broker HOST[:PORT]   the broker (default port 5555)\n"
               "  --broker-key FILE      the broker's public key (PEM)\n"
               "  --partner ID           the partner's nine-digit connection ID\n"
               "  --own-repeater HOST    use this repeater when it answers on the repeater port\n"
               "  --repeater-port N      the repeaters' port (default 5901; for tests)\n"
               "  --timeout S            covers the broker steps too\n"
               "Without --color the colour depth is full, or 256 colours on a public repeater.\n"
               "--repeater-id, --secure, --client-key, --password and --password-file do not "
               "apply.\n";
    }
    if (command == "record") {
        return std::string(
                   "usage: lumora-cli record HOST[:PORT] [options] --out FILE --seconds S\n"
                   "Saves everything the server sends after ServerInit for S seconds "
                   "(decrypted\nwith --secure), with the pixel format, for 'replay' and "
                   "the benchmarks.\nA server that goes away before the time is up leaves what "
                   "came, and the exit\nstatus 1.\n\n") +
               kConnectOptions;
    }
    if (command == "files") {
        return std::string(
                   "usage: lumora-cli files HOST[:PORT] [options] OPERATION\n"
                   "       lumora-cli files --broker HOST[:PORT] --broker-key FILE --partner ID\n"
                   "                        [options] OPERATION\n"
                   "Works on the partner's files over the file-transfer protocol. Remote paths "
                   "are\nwritten as the partner writes them, e.g. C:\\tmp\\x. Operations:\n"
                   "  ls REMOTE_DIR              one line per entry: kind, size, date, name\n"
                   "  get REMOTE_PATH LOCAL_PATH download a file or a folder; what LOCAL_PATH "
                   "holds is\n"
                   "                             kept unless --overwrite is given (a folder is "
                   "then\n"
                   "                             merged: files of the same name are replaced, "
                   "nothing\n"
                   "                             is deleted)\n"
                   "  put LOCAL_PATH REMOTE_DIR  upload a file or a folder into REMOTE_DIR\n"
                   "  mkdir REMOTE_PATH          create a folder\n"
                   "  rm REMOTE_PATH             delete a file or folder\n"
                   "  mv REMOTE_OLD REMOTE_NEW   rename\n"
                   "The exit status is 0 only when the operation completed.\n\n") +
               kConnectOptions +
               "  (--timeout also bounds each wait for an answer; a transfer that makes progress "
               "is\n   never cut off)\n"
               "--broker, --broker-key, --partner, --own-repeater: as for snapshot.\n";
    }
    if (command == "chat") {
        return std::string(
                   "usage: lumora-cli chat HOST[:PORT] [options]\n"
                   "       lumora-cli chat --broker HOST[:PORT] --broker-key FILE --partner ID "
                   "[options]\n"
                   "Chats with the partner: lines read from standard input are sent, the "
                   "partner's\nlines are printed as they arrive; the end of input closes the "
                   "chat. The exit status\nis 0 only when the server read the lines and the "
                   "partner's side shows chats.\n\n") +
               kConnectOptions +
               "--broker, --broker-key, --partner, --own-repeater: as for snapshot.\n";
    }
    if (command == "report") {
        return "usage: lumora-cli report --broker HOST[:PORT] --broker-key FILE [--local-time]\n"
               "                         [--csv FILE] [--html FILE] [--timeout S]\n"
               "Asks the broker for the connections report as the supporter edition does and\n"
               "writes it as CSV and/or HTML; without a file it prints the table.\n"
               "  --local-time           time columns in this machine's local time\n";
    }
    if (command == "export") {
        return "usage: lumora-cli export FILE --out VIDEO.webm|VIDEO.mp4 [--fps N]\n"
               "Turns a recording into a video: VP9 in WebM or H.264 in MP4, N frames per\n"
               "second (1-60, default 10), each showing the screen as recorded at its time;\n"
               "the partner's ID and the start time go into the video's metadata. A bar shows\n"
               "the progress on a terminal; Ctrl-C stops without leaving a file.\n";
    }
    if (command == "replay") {
        return "usage: lumora-cli replay FILE [--out FILE.png]\n"
               "Decodes a recording as fast as possible and prints the updates, rectangles,\n"
               "pixels and time; --out saves the final framebuffer.\n";
    }
    return "usage: lumora-cli COMMAND [options]\n"
           "       lumora-cli --help | --version\n"
           "HOST[:PORT] is a host name or address with the port (default 5900); a number below\n"
           "100 after the colon is a display (HOST:1 is port 5901).\n"
           "Commands:\n"
           "  snapshot   save the first complete framebuffer of a server (or, through the broker,\n"
           "             of a partner) as PNG\n"
           "  record     save a server's stream for replay\n"
           "  replay     decode a saved stream and print how fast it went\n"
           "  export     turn a recording into a WebM or MP4 video\n"
           "  files      list, download, upload, create, delete and rename the partner's files\n"
           "  chat       chat with the partner from the terminal\n"
           "  report     fetch the connections report from the broker\n"
           "'lumora-cli COMMAND --help' shows the options of a command.\n";
}

CliOptions parseArguments(const std::vector<std::string>& args) {
    CliOptions o;
    if (args.empty()) throw util::Error("COMMAND is required");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") return o;
    if (args[0] == "--version") {
        if (args.size() > 1) throw util::Error("unexpected argument '" + args[1] + "'");
        o.command = Command::Version;
        return o;
    }
    static const std::map<std::string, Command> commands = {
        {"snapshot", Command::Snapshot}, {"record", Command::Record}, {"replay", Command::Replay},
        {"files", Command::Files},       {"chat", Command::Chat},     {"report", Command::Report},
        {"export", Command::Export}};
    const auto cmd = commands.find(args[0]);
    if (cmd == commands.end()) throw util::Error("unknown command '" + args[0] + "'");
    o.command = cmd->second;
    const bool connects = o.command != Command::Replay && o.command != Command::Export;
    o.session.jpegQuality = 8;

    std::vector<std::string> positional;
    bool colorSet = false;
    std::string partnerOnlyOption;  // the first option that needs --broker
    std::string directOnlyOption;   // the first option that --broker excludes
    bool overwrite = false;         // files get: --overwrite
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            o.helpFor = args[0];
            o.command = Command::Help;
            return o;
        }
        if (a == "--stats") {
            o.stats = true;
            continue;
        }
        if (a == "--overwrite" && o.command == Command::Files) {
            overwrite = true;
            continue;
        }
        if (a == "--local-time" && o.command == Command::Report) {
            o.localTime = true;
            continue;
        }
        if (a == "--secure" && connects && o.command != Command::Report) {
            o.session.secure = true;
            if (directOnlyOption.empty()) directOnlyOption = a;
            continue;
        }
        if (a.rfind("--", 0) != 0) {
            if (o.command != Command::Files && !positional.empty()) {
                throw util::Error("unexpected argument '" + a + "'");
            }
            positional.push_back(a);
            continue;
        }
        if (i + 1 >= args.size()) throw util::Error(a + " needs a value");
        const std::string& v = args[++i];
        if (o.command == Command::Report && (a == "--csv" || a == "--html")) {
            (a == "--csv" ? o.csvOut : o.htmlOut) = v;
        } else if (o.command == Command::Report && a != "--broker" && a != "--broker-key" &&
                   a != "--timeout") {
            throw util::Error("unknown option " + a);
        } else if (a == "--out") {
            o.out = v;
        } else if (a == "--seconds" && o.command == Command::Record) {
            o.seconds = parseSeconds(v, "--seconds");
        } else if (a == "--fps" && o.command == Command::Export) {
            o.fps = parseInt(v, "--fps", 1, 60);
        } else if (!connects) {
            throw util::Error("unknown option " + a);
        } else if (a == "--repeater-id") {
            o.session.repeaterId = v;
            if (directOnlyOption.empty()) directOnlyOption = a;
        } else if (a == "--client-key") {
            o.clientKeyFile = v;
            if (directOnlyOption.empty()) directOnlyOption = a;
        } else if (a == "--password") {
            o.session.password = v;
            if (directOnlyOption.empty()) directOnlyOption = a;
        } else if (a == "--password-file") {
            o.passwordFile = v;
            if (directOnlyOption.empty()) directOnlyOption = a;
        } else if ((o.command == Command::Snapshot || o.command == Command::Files ||
                    o.command == Command::Chat || o.command == Command::Report) &&
                   (a == "--broker" || a == "--broker-key" || a == "--partner" ||
                    a == "--own-repeater" || a == "--repeater-port")) {
            if (a == "--broker") {
                viewer::HeadlessOptions broker;
                broker.port = 5555;
                parseTarget(v, broker, false);
                o.viaBroker = true;
                o.supporter.brokerHost = broker.host;
                o.supporter.brokerPort = broker.port;
            } else {
                if (partnerOnlyOption.empty()) partnerOnlyOption = a;
                if (a == "--broker-key") o.brokerKeyFile = v;
                if (a == "--partner") o.supporter.partnerId = v;
                if (a == "--own-repeater") o.supporter.ownRepeater = v;
                if (a == "--repeater-port") {
                    o.supporter.repeaterPort = parseInt(v, "--repeater-port", 1, 65535);
                }
            }
        } else if (a == "--timeout") {
            o.session.timeoutMs = static_cast<int32_t>(parseSeconds(v, "--timeout") * 1000);
        } else if (a == "--jpeg-quality") {
            o.session.jpegQuality = v == "off" ? -1 : parseInt(v, "--jpeg-quality", 0, 9);
        } else if (a == "--encoding") {
            static const std::map<std::string, int32_t> encodings = {
                {"raw", 0},     {"copyrect", 1}, {"rre", 2},   {"corre", 4},
                {"hextile", 5}, {"zlib", 6},     {"tight", 7}, {"zrle", 16}};
            const auto e = encodings.find(v);
            if (e == encodings.end()) throw util::Error("invalid --encoding '" + v + "'");
            o.session.encoding = e->second;
        } else if (a == "--color") {
            static const std::map<std::string, ColorModelKind> models = {
                {"full", C24bit}, {"256", C256}, {"64", C64}, {"8", C8}, {"gray", C4}, {"bw", C2}};
            const auto m = models.find(v);
            if (m == models.end()) throw util::Error("invalid --color '" + v + "'");
            o.session.colorModel = m->second;
            colorSet = true;
        } else {
            throw util::Error("unknown option " + a);
        }
    }

    std::string target;
    if (o.command == Command::Files) {
        // files [HOST] OPERATION ARGUMENTS...: with --broker there is no HOST.
        const size_t first = o.viaBroker ? 0 : 1;
        if (!o.viaBroker && !positional.empty()) target = positional[0];
        o.files = parseFilesRequest(std::vector<std::string>(
            positional.begin() + static_cast<std::ptrdiff_t>(std::min(first, positional.size())),
            positional.end()));
        o.files.timeoutMs = o.session.timeoutMs;
        o.files.overwrite = overwrite;
    } else if (!positional.empty()) {
        target = positional[0];
    }
    const bool needsOut = o.command == Command::Snapshot || o.command == Command::Record;
    if (o.command == Command::Report) {
        if (!positional.empty()) throw util::Error("unexpected argument '" + positional[0] + "'");
        if (!o.viaBroker) throw util::Error("report needs --broker HOST[:PORT]");
        if (o.brokerKeyFile.empty()) throw util::Error("--broker needs --broker-key FILE");
        o.supporter.timeoutMs = o.session.timeoutMs;
        return o;
    }
    if (o.viaBroker) {
        if (!target.empty()) throw util::Error("HOST cannot be given with --broker");
        if (!directOnlyOption.empty()) {
            throw util::Error(directOnlyOption + " cannot be used with --broker");
        }
        if (o.brokerKeyFile.empty()) throw util::Error("--broker needs --broker-key FILE");
        if (o.supporter.partnerId.empty()) throw util::Error("--broker needs --partner ID");
        if (needsOut && o.out.empty()) throw util::Error("--out is required");
        if (colorSet) o.supporter.colorModel = o.session.colorModel;
        o.supporter.encoding = o.session.encoding;
        o.supporter.jpegQuality = o.session.jpegQuality;
        o.supporter.timeoutMs = o.session.timeoutMs;
        return o;
    }
    if (!partnerOnlyOption.empty()) throw util::Error(partnerOnlyOption + " needs --broker");
    if (target.empty()) throw util::Error(connects ? "HOST is required" : "FILE is required");
    if (connects) {
        parseTarget(target, o.session, true);
    } else {
        o.in = target;
    }
    if (((connects && needsOut) || o.command == Command::Export) && o.out.empty()) {
        throw util::Error("--out is required");
    }
    if (o.command == Command::Record && o.seconds <= 0) throw util::Error("--seconds is required");
    if (!o.passwordFile.empty() && !o.session.password.empty()) {
        throw util::Error("--password and --password-file cannot both be given");
    }
    if (o.session.secure && o.clientKeyFile.empty()) {
        throw util::Error("--secure needs --client-key FILE");
    }
    return o;
}

}  // namespace cli
