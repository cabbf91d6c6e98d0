// Whole-file reads for the small files the program is pointed at (keys, passwords). Stateless;
// any thread.
#pragma once

#include <string>

namespace platform {

// The whole content of the file at path. Throws util::Error with the system's reason alone
// ("No such file or directory", "Is a directory"), for the caller to put after its own words.
std::string readWholeFile(const std::string& path);

}  // namespace platform
