// Exception types of the program. The message is the product's own text and nothing more;
// catchers add context. Catchers that must act differently by cause branch on kind(), never on
// the text.
#pragma once

#include <stdexcept>
#include <string>

namespace util {

enum class ErrorKind {
    Other,
    AuthenticationRefused,  // the server or the partner refused our credentials or key
    ProtocolViolation,      // a peer sent something the protocol does not allow
    ConnectionLost,         // the connection failed, timed out or was closed
    Configuration,          // a setting or a value handed to us cannot be used
    LocalFile,              // a file or folder on this machine cannot be read or written
};

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, ErrorKind kind = ErrorKind::Other)
        : std::runtime_error(message), m_kind(kind) {}
    explicit Error(const char* message, ErrorKind kind = ErrorKind::Other)
        : std::runtime_error(message), m_kind(kind) {}

    ErrorKind kind() const noexcept { return m_kind; }

private:
    ErrorKind m_kind;
};

// The kind of any exception: Other for those that are not util::Error.
inline ErrorKind errorKind(const std::exception& e) {
    const auto* error = dynamic_cast<const Error*>(&e);
    return error != nullptr ? error->kind() : ErrorKind::Other;
}

}  // namespace util
