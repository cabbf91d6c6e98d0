// lumora-cli export: a recording to a video file through the core's exporter, with a progress
// bar on a terminal and Ctrl-C cancelling cleanly (no file left behind).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

// Exports, draws the bar on err when progress is set, and prints one summary line on out.
// Returns the exit status: 0 done, 130 cancelled by SIGINT. Throws util::Error for failures.
int runExport(const std::string& recordingPath, const std::string& outPath, int32_t fps,
              std::FILE* out, std::FILE* err, bool progress);

}  // namespace cli
