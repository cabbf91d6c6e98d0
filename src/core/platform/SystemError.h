// Readable texts for system error numbers, shared by the platform and network wrappers.
// Thread-safe.
#pragma once

#include <string>

namespace platform {

// The system's English description of errno value err ("Connection refused").
std::string errorText(int err);

}  // namespace platform
