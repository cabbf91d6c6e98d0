// One session of lumora-dev-dsm-helper, the development stand-in for the encrypting repeater
// helper of the supported edition: starts the screen-sharing server so that it connects back
// to a loopback port, reaches the repeater with the ID, plays the server side of the DSM
// encryption layer towards the viewer, passes the plain RFB handshake through up to ServerInit,
// switches the layer to streaming with message 80 and then relays opaque bytes both ways.
// Single-threaded; a signal handler ends it through the stop descriptor.
#pragma once

#include "HelperOptions.h"

namespace devtools {

// Runs the whole session and returns when either side has closed (after the server process has
// been ended and reaped). stopFd (may be -1) becomes readable when the helper must stop. Logs
// to standard error, among others broker::kViewerSilentLine once the viewer has sent nothing
// for options.viewerSilenceMs while relaying and broker::kViewerBackLine when it sends again.
// Throws util::Error on failure, among others "client authentication failed" when the viewer's
// signature does not match the key file, and "stopped".
void runDsmHelper(const HelperOptions& options, int stopFd);

}  // namespace devtools
