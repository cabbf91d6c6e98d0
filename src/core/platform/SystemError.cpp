#include "core/platform/SystemError.h"

#include <string.h>

namespace platform {
namespace {

// strerror_r comes in two shapes: the GNU one returns the text, the POSIX one fills the buffer
// and returns a status. Overloads pick whichever this C library declares.
[[maybe_unused]] const char* chosenText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* chosenText(int status, const char* buffer) {
    return status == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string errorText(int err) {
    char buffer[256] = "";
    return chosenText(strerror_r(err, buffer, sizeof buffer), buffer);
}

}  // namespace platform
