#include "core/platform/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/SystemError.h"
#include "core/util/Errors.h"

namespace platform {

std::string readWholeFile(const std::string& path) {
    // Plain reads rather than a file stream: a stream opens a folder and then throws its own
    // internal text on the first read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw util::Error(errorText(errno));
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            throw util::Error(errorText(error));
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace platform
