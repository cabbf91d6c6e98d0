// Text chat messages (message 11, after the type byte): texts in UTF-8 or ISO-8859-1 and the
// open, close and finish codes, with and without a chat window, then the partner's name from a
// desktop name the server chose. The first byte chooses the desktop kind and whether a window
// is shown; the next 32 bytes at most (up to a zero byte) are the desktop name; the rest is a
// sequence of messages.
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "core/chat/ChatChannel.h"
#include "core/rfb/Connection.h"
#include "core/rfb/MemorySource.h"
#include "core/util/UiDispatcher.h"

namespace {

class Window : public chat::ChatObserver {
public:
    void textReceived(const std::string& text) override {
        // The channel promises a trimmed, non-empty line.
        if (text.empty() || text.front() == ' ' || text.back() == ' ') __builtin_trap();
        log.add(chat::chatLine("PARTNER", text));
    }
    void partnerClosed() override { log.clear(); }
    chat::ChatLog log{4};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::scratchFolder();
    fuzz::InputBytes in(data, size);
    const uint8_t flags = in.byte();
    std::string desktopName;
    for (int i = 0; i < 32; ++i) {
        const uint8_t c = in.byte();
        if (c == 0) break;
        desktopName.push_back(static_cast<char>(c));
    }
    const auto rest = in.rest();
    rfb::MemorySource server(rest);
    util::ImmediateDispatcher ui;
    Window window;
    try {
        rfb::Connection& connection = fuzz::sharedConnection(server);
        connection.desktopUnix = (flags & 1) != 0;
        connection.desktopName = desktopName;
        chat::ChatChannel channel(ui);
        channel.sessionReady(connection);
        if (flags & 2) channel.setObserver(&window);
        try {
            while (server.remaining() > 0) channel.handleMessage(11, connection);
        } catch (const std::exception&) {
        }
        chat::remoteName("", desktopName, flags >> 4);
        chat::encodeChatText(channel.history(), (flags & 1) != 0, 64);
        chat::typedLines(channel.history());
        channel.sessionEnded();
    } catch (const std::exception&) {
    }
    return 0;
}
