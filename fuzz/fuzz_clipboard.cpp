// ServerCutText (message 3) in both forms: plain text (ISO-8859-1 with the "\u" escapes for a
// Windows desktop, UTF-8 for a Unix one) and Extended Clipboard (flags, then a zlib stream of
// text, RTF and HTML entries), handed to a clipboard. The first byte chooses the desktop kind;
// the rest is a sequence of message bodies (after the type byte).
#include <cstdint>
#include <exception>

#include "FuzzSupport.h"
#include "core/rfb/Connection.h"
#include "core/rfb/MemorySource.h"

namespace {

// Checks that whatever reaches the local clipboard is what the reader returned.
class Clipboard : public rfb::Activity {
public:
    void putClipboard(const rfb::ClipboardContent& content, const std::string&) override {
        last = content.text;
    }
    rfb::ClipboardContent localClipboardFormats() override { return {}; }
    std::string last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::scratchFolder();
    if (size < 1) return 0;
    rfb::MemorySource server({data + 1, size - 1});
    Clipboard clipboard;
    try {
        rfb::Connection& connection = fuzz::sharedConnection(server);
        connection.activity = &clipboard;
        connection.desktopUnix = (data[0] & 1) != 0;
        while (server.remaining() > 0) {
            clipboard.last.clear();
            const std::string text = connection.readServerCutText();
            if (!clipboard.last.empty() && clipboard.last != text) __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
