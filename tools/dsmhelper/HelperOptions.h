// The command line of lumora-dev-dsm-helper, the development stand-in for the encrypting
// repeater helper that the supported edition starts:
//   lumora-dev-dsm-helper rev:securevnc KEYFILE|none LOCALPORT HOST:PORT -id ID -cmd "COMMAND"
//                         [-keytimeout MS] [-viewer-silence-ms MS]
// Parsing only; no I/O. Free functions without state.
#pragma once

#include <string>
#include <vector>

namespace devtools {

// Once the viewer's first key-exchange byte has come, the rest must follow within this time.
constexpr int kKeyExchangeTimeoutMs = 10000;
// After this long without a byte from the viewer while relaying, the helper says so on
// standard error (and again when data comes), which the supported person's panel shows. Only
// a viewer that sends something at least once a second keeps it quiet on a still screen: ours
// does, with its liveness probe (viewer::Session::kProbeAfterMs).
constexpr int kViewerSilenceMs = 3000;

struct HelperOptions {
    std::string keyFile;  // supporter's public key (PKCS#1 DER); empty for "none"
    int localPort = 0;    // where the server connects to; 0: any free port
    std::string repeaterHost;
    int repeaterPort = 0;
    std::string id;                       // repeater ID, decimal digits
    std::vector<std::string> serverArgs;  // the server command, split; first is the program
    int keyExchangeTimeoutMs = kKeyExchangeTimeoutMs;  // -keytimeout: tests shorten it
    // For tests only (-viewer-silence-ms): the launcher never sets it, and the helper's line
    // keeps its wording.
    int viewerSilenceMs = kViewerSilenceMs;
};

// args are argv[1..]. Throws util::Error naming the first problem ("expected rev:securevnc as
// the first argument", "LOCALPORT must be a number from 0 to 65535", "HOST:PORT needs a host
// and a port from 1 to 65535", "-id needs decimal digits (at most 247)", "unexpected argument
// <a>", "missing -id", "missing -cmd", "-keytimeout needs milliseconds from 1 to 600000",
// "-viewer-silence-ms needs milliseconds from 1 to 60000", ...) and splitCommandLine's errors.
HelperOptions parseHelperArguments(const std::vector<std::string>& args);

// Splits a command text into words without a shell: blanks and tabs separate words; text in
// single quotes is taken as it is; in double quotes a backslash escapes " and \; outside quotes
// a backslash escapes the next character. Quoted and unquoted pieces next to each other form
// one word ('/a b/'x is "/a bx"); "" alone is an empty word. Throws "unterminated quote in the
// server command" and "the server command is empty".
std::vector<std::string> splitCommandLine(const std::string& text);

}  // namespace devtools
