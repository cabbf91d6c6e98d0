/*
 * Runs a real rfb::Connection against a socket on which the test plays the server, and compares
 * the bytes and state on both sides. Writer tests call a method, then close the viewer's socket
 * and compare everything it sent. Reader tests queue server bytes first and then call the reader
 * on the same thread; a helper thread sends when the data is large. Apart from the
 * readServerMessageType tests, the queued bytes start after the message type, because the readers
 * are called directly. Many cases run with the DSM layer on, where ciphers on both ends must stay
 * in step and client messages carry a doubled type byte.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/Aes.h"
#include "core/net/TcpClient.h"
#include "core/rfb/Connection.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::cat;
using testing_support::be32;
using testing_support::thrownMessage;



// Copies the bytes as they are, without a terminator; cases that need a zero byte add it
// themselves.
Bytes text(const std::string& s) { return {s.begin(), s.end()}; }

// A KeyEvent message.
Bytes key(uint32_t keysym, bool down) {
    return cat({{4, uint8_t(down ? 1 : 0), 0, 0}, be32(keysym)});
}

// Comparing hex strings instead of vectors makes a failed expectation readable byte by byte.
std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// zlib the way a server's Extended Clipboard provide message carries it: one stream,
// sync-flushed, unfinished.
Bytes deflateSync(const Bytes& in) {
    z_stream zs{};
    EXPECT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
    // The bound is computed for a finished stream, so 64 bytes are added to leave room for the
    // flush marker.
    Bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_OK, not Z_STREAM_END: the flush pushes out all input on a byte boundary but leaves the
    // stream open.
    EXPECT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    return out;
}

// Inflates a sync-flushed stream that does not end (no Adler-32 trailer must be needed).
Bytes inflateSync(const Bytes& in) {
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    // The output is limited to 1 MiB, which is ample for the short clipboard entries checked with
    // it.
    Bytes out(1 << 20);
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_SYNC_FLUSH), Z_OK);
    // Input left over would mean bytes in the message that do not belong to the stream.
    EXPECT_EQ(zs.avail_in, 0u);
    out.resize(out.size() - zs.avail_out);
    inflateEnd(&zs);
    return out;
}

// Stands in for the clipboard owner: it records what the connection puts there and hands out local
// when the connection asks for the local formats.
class FakeActivity : public rfb::Activity {
public:
    void putClipboard(const rfb::ClipboardContent& c, const std::string& clipBoardText) override {
        // All four values go into one labelled string, so a single comparison also catches text
        // that landed in the wrong format.
        puts.push_back("text=" + c.text + "|rtf=" + c.rtf + "|html=" + c.html +
                       "|FClipBoardText=" + clipBoardText);
    }
    rfb::ClipboardContent localClipboardFormats() override { return local; }

    rfb::ClipboardContent local;
    std::vector<std::string> puts;
};

// A rfb::Connection connected over loopback to a socket the test plays the server with. With dsm
// both ends run the AES-OFB layer as if its handshake had happened.
class Loopback {
public:
    // Port 0 lets the kernel choose a free port, which getsockname then reports; it must be read
    // before the Connection is built, since the constructor takes the port.
    explicit Loopback(bool dsm) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        rfb = std::make_unique<rfb::Connection>("127.0.0.1", ntohs(addr.sin_port), &activity,
                                                &client);
        // One thread can do both ends: the kernel completes the connection into the listen
        // backlog, so connect returns before accept is called.
        rfb->connect();
        server.adopt(::accept(listener, nullptr, nullptr));
        ::close(listener);
        // Bounds reads on both ends, so that missing bytes end in a failure instead of a test that
        // hangs.
        server.setReadTimeoutMs(5000);
        client.setReadTimeoutMs(5000);
        if (dsm) {
            // OFB advances its keystream with each byte, so the two directions need separate
            // cipher objects. sendCipher pairs with m_fromClient and receiveCipher with
            // m_toClient, each pair starting from the same key and IV.
            const Bytes sessionKey(16, 0x5A);
            const Bytes iv(16, 0);
            rfb->transport->sendCipher = std::make_unique<crypto::AesOfb>(sessionKey, iv);
            rfb->transport->receiveCipher = std::make_unique<crypto::AesOfb>(sessionKey, iv);
            rfb->transport->isEncrypted = true;
            m_toClient = std::make_unique<crypto::AesOfb>(sessionKey, iv);
            m_fromClient = std::make_unique<crypto::AesOfb>(sessionKey, iv);
        }
    }

    // Server to viewer, encrypted when the layer is on.
    void send(Bytes bytes) {
        // Encryption moves the keystream on, so bytes must be written in the order they were
        // encrypted.
        if (m_toClient) bytes = m_toClient->encrypt(bytes);
        server.write(bytes);
    }

    // Everything the viewer sent, decrypted: the viewer's socket is closed first, so this is
    // the whole output and nothing can follow.
    Bytes sentByViewer() {
        // After this the viewer can no longer send, so a test calls this method last.
        client.close();
        Bytes all;
        for (;;) {
            try {
                // Either a false result or a SocketError ends the collection; what has been
                // gathered so far is still returned.
                if (!server.waitForData(5000)) break;
            } catch (const net::SocketError&) {
                break;
            }
            const Bytes part = server.readBytes(server.available());
            all.insert(all.end(), part.begin(), part.end());
        }
        // Decrypted in one go from the first byte sent, because the keystream position depends on
        // how many bytes came before.
        return m_fromClient ? m_fromClient->decrypt(all) : all;
    }

    // Members are destroyed in reverse order, so rfb goes before the client and activity objects
    // it was given pointers to. Keep it declared after them.
    net::TcpClient client;
    net::TcpClient server;
    FakeActivity activity;
    std::unique_ptr<rfb::Connection> rfb;

private:
    std::unique_ptr<crypto::AesOfb> m_toClient;
    std::unique_ptr<crypto::AesOfb> m_fromClient;
};

// --- Writers ---------------------------------------------------------------------------------

struct WriterCase {
    const char* name;
    std::function<void(rfb::Connection&)> act;
    // One entry per message rather than one run of bytes, because onWire has to know where each
    // message starts.
    std::vector<Bytes> messages;
    bool typed = true;  // client messages get the DSM type prefix; handshake bytes do not
};

// The bytes a writer must produce: with the DSM layer (not streaming) each client message is
// preceded by its type byte once more.
Bytes onWire(const WriterCase& c, bool dsm) {
    Bytes out;
    for (const Bytes& m : c.messages) {
        // With the layer on, the keep-alive {13} becomes 13 13, and a case with several messages
        // gets one extra byte for each.
        if (dsm && c.typed) out.push_back(m[0]);
        out.insert(out.end(), m.begin(), m.end());
    }
    return out;
}

// Expected values are written out as big-endian bytes: 300 is 1, 44 and 400 is 1, 144. Off-screen
// pointer positions are clamped to 16 bits, so -3 gives 0 and 70000 gives 255, 255.
const std::vector<WriterCase>& writerCases() {
    static const std::vector<WriterCase> cases = {
        {"FramebufferUpdateRequest",
         [](rfb::Connection& r) { r.writeFramebufferUpdateRequest(1, 2, 300, 400, true); },
         {{3, 1, 0, 1, 0, 2, 1, 44, 1, 144}}},
        {"full update request",
         [](rfb::Connection& r) {
             // The request takes its size from the connection, so it must be set first: 640 is 2,
             // 128 and 480 is 1, 224.
             r.setFramebufferSize(640, 480);
             r.writeFullUpdateRequest(false);
         },
         {{3, 0, 0, 0, 0, 0, 2, 128, 1, 224}}},
        {"SetPixelFormat",
         [](rfb::Connection& r) {
             // The last argument ends up in the byte after the three shifts: 0 here, 1 in the grey
             // case below. Two padding bytes follow it.
             r.writeSetPixelFormat(32, 24, 0, 1, 255, 255, 255, 16, 8, 0, false);
         },
         {{0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0}}},
        {"SetPixelFormat grey",
         [](rfb::Connection& r) { r.writeSetPixelFormat(8, 6, 0, 1, 3, 3, 3, 4, 2, 0, true); },
         {{0, 0, 0, 0, 8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0, 1, 0, 0}}},
        {"SetEncodings first len entries",
         [](rfb::Connection& r) {
             // The list has four entries but the length argument is 3, so the count field says 3
             // and the 5 is not sent.
             r.writeSetEncodings({7, -250, static_cast<int32_t>(0xC0A1E5CE), 5}, 3);
         },
         {cat({{2, 0, 0, 3}, be32(7), be32(static_cast<uint32_t>(-250)), be32(0xC0A1E5CE)})}},
        {"KeyEvent",
         [](rfb::Connection& r) { r.writeKeyEvent(0xFFE1, true); },
         {key(0xFFE1, true)}},
        {"PointerEvent",
         [](rfb::Connection& r) { r.writePointerEvent(300, 20, 0, 4, false); },
         {{5, 4, 1, 44, 0, 20}}},
        {"PointerEvent off screen",
         [](rfb::Connection& r) { r.writePointerEvent(-3, 70000, 0, 0, false); },
         {{5, 0, 0, 0, 255, 255}}},
        {"ClientCutText to Unix",
         [](rfb::Connection& r) {
             // For a Unix desktop the text stays UTF-8 and CRLF becomes LF, so the payload is a,
             // LF and the two bytes of the accented letter: length 4.
             r.desktopUnix = true;
             r.writeClientCutText("a\r\n\xC3\xA9");
         },
         {cat({{6, 0, 0, 0}, be32(4), text("a\n\xC3\xA9")})}},
        {"SetServerInput on",
         [](rfb::Connection& r) { EXPECT_TRUE(r.sendServerInput(true)); },
         {{9, 0, 0, 0}}},
        {"SetServerInput off",
         [](rfb::Connection& r) { r.sendServerInput(false); },
         {{9, 1, 0, 0}}},
        {"SetSW", [](rfb::Connection& r) { r.sendSingleWindow(258, 5); }, {{10, 0, 1, 2, 0, 5}}},
        {"keep-alive", [](rfb::Connection& r) { r.sendKeepAlive(); }, {{13}}},
        {"streaming notification",
         [](rfb::Connection& r) { r.writeRfbNotifyPluginStreamingMsg(); },
         {{80, 0, 0, 0}}},
        {"ClientInit exclusive", [](rfb::Connection& r) { r.writeClientInit(false); }, {{0}},
         false},
        {"ClientInit shared", [](rfb::Connection& r) { r.writeClientInit(true); }, {{1}}, false},
        {"writeInt", [](rfb::Connection& r) { r.writeInt(-2); }, {{255, 255, 255, 254}}, false},
    };
    return cases;
}

TEST(ConnectionMessagesTest, WritersLayOutMessagesWithAndWithoutDsmPrefix) {
    for (bool dsm : {false, true}) {
        for (const WriterCase& c : writerCases()) {
            SCOPED_TRACE(std::string(c.name) + (dsm ? " (DSM)" : " (plain)"));
            // A new connection for each case, since modifiers, sizes and cipher positions would
            // otherwise carry over.
            Loopback link(dsm);
            c.act(*link.rfb);
            EXPECT_EQ(hex(link.sentByViewer()), hex(onWire(c, dsm)));
        }
    }
}

TEST(ConnectionMessagesTest, NoPrefixOnceStreamingOutIsOn) {
    // The notice itself still goes out with its type doubled (80 80 0 0 0); the update request and
    // the keep-alive after it have a single type byte.
    Loopback link(true);
    link.rfb->writeRfbNotifyPluginStreamingMsg();
    link.rfb->writeFramebufferUpdateRequest(0, 0, 1, 1, true);
    link.rfb->sendKeepAlive();
    EXPECT_EQ(hex(link.sentByViewer()), hex({80, 80, 0, 0, 0, 3, 1, 0, 0, 0, 0, 0, 1, 0, 1, 13}));
}

// --- Modifier bookkeeping --------------------------------------------------------------------

TEST(ConnectionMessagesTest, ReportsModifierChangesAroundKeysAndPointer) {
    // X11 keysyms, the values a KeyEvent carries on the wire.
    const uint32_t shiftL = 0xFFE1, ctrlL = 0xFFE3, altL = 0xFFE9, superR = 0xFFEC;
    const WriterCase cases[] = {
        {"modifier key stands for itself once",
         [](rfb::Connection& r) { r.writeKeyEvent(0xFFE1, rfb::kModShiftL, true); },
         {key(shiftL, true)}},
        {"release after Control reports Control up last",
         [](rfb::Connection& r) {
             // On a press, modifier changes go out before the key, so the server sees Control
             // already down. On the release with modifiers 0, the key goes up first and Control
             // after it.
             r.writeKeyEvent('a', rfb::kModCtrlL, true);
             r.writeKeyEvent('a', 0, false);
         },
         {key(ctrlL, true), key('a', true), key('a', false), key(ctrlL, false)}},
        {"Command around a click",
         [](rfb::Connection& r) {
             // Command is reported as the right Super key. Unlike a key release, the button-up
             // here reports the modifier change before its own event.
             r.writePointerEvent(1, 2, rfb::kModCommand, 1, false);
             r.writePointerEvent(1, 2, 0, 0, true);
         },
         {key(superR, true), {5, 1, 0, 1, 0, 2}, key(superR, false), {5, 0, 0, 1, 0, 2}}},
        {"held modifier released by a button-up without modifiers",
         [](rfb::Connection& r) {
             // Shift is already reported as down, so nothing precedes the pointer event. Its
             // release follows the event although the call still passes Shift.
             r.writeModifierKeyEvents(rfb::kModShiftL);
             r.writePointerEvent(1, 2, rfb::kModShiftL, 0, true);
         },
         {key(shiftL, true), {5, 0, 0, 1, 0, 2}, key(shiftL, false)}},
        {"table order on press and release",
         [](rfb::Connection& r) {
             // The order on the wire is Control, Shift, Alt, Command for presses and releases
             // alike; it follows neither the order of the OR nor its reverse.
             r.writeModifierKeyEvents(rfb::kModCommand | rfb::kModAltR | rfb::kModShiftL |
                                      rfb::kModCtrlR);
             r.writeModifierKeyEvents(0);
         },
         {key(0xFFE4, true), key(shiftL, true), key(0xFFEA, true), key(superR, true),
          key(0xFFE4, false), key(shiftL, false), key(0xFFEA, false), key(superR, false)}},
        {"Ctrl+Alt+Del",
         [](rfb::Connection& r) { r.writeCtrlAltDel(); },
         {key(ctrlL, true), key(altL, true), key(0xFFFF, true), key(0xFFFF, false),
          key(ctrlL, false), key(altL, false)}},
        {"Ctrl+Alt+Del with Shift held releases Shift too",
         [](rfb::Connection& r) {
             // oldModifiers holds what the server was last told. Control and Alt replace that
             // state, so the Shift release falls between their presses, at Shift's place in the
             // table order.
             r.oldModifiers = rfb::kModShiftL;
             r.writeCtrlAltDel();
         },
         {key(ctrlL, true), key(shiftL, false), key(altL, true), key(0xFFFF, true),
          key(0xFFFF, false), key(ctrlL, false), key(altL, false)}},
        {"Unicode to keysym only for Unix desktops",
         [](rfb::Connection& r) {
             // U+0104 goes out unchanged at first; once desktopUnix is set, it is mapped to its
             // X11 keysym 0x01A1.
             r.writeKeyEvent(0x0104, 0, true);
             r.desktopUnix = true;
             r.writeKeyEvent(0x0104, 0, true);
         },
         {key(0x0104, true), key(0x01A1, true)}},
    };
    for (const WriterCase& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback link(false);
        c.act(*link.rfb);
        EXPECT_EQ(hex(link.sentByViewer()), hex(onWire(c, false)));
    }
}

// --- Readers ---------------------------------------------------------------------------------

TEST(ConnectionMessagesTest, ChecksTheDoubledTypeByteUntilStreaming) {
    Loopback link(true);
    int32_t mt = -1;
    // Both copies of the type are consumed and one value is reported.
    link.send({3, 3});
    ASSERT_TRUE(link.rfb->readServerMessageType(mt));
    EXPECT_EQ(mt, 3);

    // The doubled type 80 followed by three padding bytes. readServerMessageType takes the first
    // two, readRfbNotifyPluginStreamingMsg the rest.
    link.send({80, 80, 0, 0, 0});
    ASSERT_TRUE(link.rfb->readServerMessageType(mt));
    ASSERT_EQ(mt, 80);
    link.rfb->readRfbNotifyPluginStreamingMsg();
    // Reading the notice switches both directions, since the connection also answers it.
    EXPECT_TRUE(link.rfb->transport->streamingIn);
    EXPECT_TRUE(link.rfb->transport->streamingOut);

    // Streaming: one type byte per message.
    link.send({2, 13});
    ASSERT_TRUE(link.rfb->readServerMessageType(mt));
    EXPECT_EQ(mt, 2);
    ASSERT_TRUE(link.rfb->readServerMessageType(mt));
    EXPECT_EQ(mt, 13);
    // The answer is written while the prefix is still on, so its own type appears twice.
    EXPECT_EQ(hex(link.sentByViewer()), hex({80, 80, 0, 0, 0}));
}

// Answering the server's streaming notice and dropping the outgoing type prefix are one step
// for other writers: a writer that takes the lock right after the answer must find the prefix
// off, or its message would carry a byte the server no longer expects. The writer thread spins
// on the lock to take it the moment it is free; the rounds give the gap many chances to show.
TEST(ConnectionMessagesTest, StreamingAnswerAndPrefixChangeAreOneStepForWriters) {
    Loopback link(true);
    rfb::Transport& dsm = *link.rfb->transport;
    int staleAfterAnswer = 0;
    for (int round = 0; round < 300; ++round) {
        // Puts the prefix back on, so that each round goes through the change again.
        dsm.streamingOut = false;
        link.send({0, 0, 0});  // the notice's padding
        // Taken before the writer starts, so any difference it sees later means the answer has
        // gone out.
        const uint64_t before = dsm.sentBytes;
        std::atomic<bool> spinning{false};
        std::thread writer([&] {
            spinning = true;
            for (;;) {
                if (!dsm.writeLock.try_lock()) continue;
                // Both values are read under the lock, which gives a consistent picture of the
                // moment between two writers.
                const bool answered = dsm.sentBytes != before;
                const bool prefixOff = dsm.streamingOut;
                dsm.writeLock.unlock();
                // The lock was won before the answer was written, which says nothing about the
                // change, so try again.
                if (!answered) continue;
                if (!prefixOff) ++staleAfterAnswer;
                return;
            }
        });
        // Waits until the writer thread is running; otherwise the answer could be over before
        // anyone competes for the lock.
        while (!spinning) {
        }
        link.rfb->readRfbNotifyPluginStreamingMsg();
        writer.join();
    }
    EXPECT_EQ(staleAfterAnswer, 0);
}

TEST(ConnectionMessagesTest, RejectsAMismatchedTypeCopy) {
    Loopback link(true);
    // The first byte is the type and the second its copy; 3 and 4 differ, and the message names
    // both in that order.
    link.send({3, 4});
    int32_t mt = -1;
    EXPECT_EQ(thrownMessage([&] { link.rfb->readServerMessageType(mt); }),
              "msgType(3) and dsm msgType(4) not same:");
}

// An announced payload length is only counted: the ring grows, in whole MiB, with the bytes
// that arrive, and goes back to its first size once they have been read.
TEST(ConnectionMessagesTest, DsmRectangleLengthReservesNothingAndTheRingFollowsTheData) {
    Loopback link(true);
    rfb::Transport& dsm = *link.rfb->transport;
    // The length and the first 100 payload bytes are already decrypted into the ring.
    link.send(cat({be32(3000000), Bytes(100, 7)}));
    // 104 bytes are the 4 of the length and the 100 of payload, so reading the length leaves 100
    // in the ring.
    dsm.fillInput(104);
    link.rfb->updateRectEncoding = 16;
    EXPECT_EQ(link.rfb->readDsmRectLength(), 3000000);
    EXPECT_EQ(dsm.inputRing->getSize(), 1 << 20);
    EXPECT_EQ(dsm.inputRing->getUsed(), 100);
    // discard holds the announced bytes still outstanding, and is the only place where the 3000000
    // shows so far.
    EXPECT_EQ(dsm.discard, 3000000);
    // While a payload is outstanding, or for encodings without one, no length is read.
    EXPECT_EQ(link.rfb->readDsmRectLength(), -1);
    // Encoding 1 is CopyRect, which has no payload length in front of it.
    link.rfb->updateRectEncoding = 1;
    EXPECT_EQ(link.rfb->readDsmRectLength(), -1);

    // Nearly 3 MB may not fit into the socket buffers, so sending on this thread could block with
    // nobody reading.
    std::thread sender([&link] { link.send(Bytes(2999900, 9)); });
    dsm.fillInput(3000000);
    sender.join();
    // 2 MiB is 2097152 and too small for 3000000 bytes, so the ring stops at the next whole MiB.
    EXPECT_EQ(dsm.inputRing->getSize(), 3 << 20);
    EXPECT_EQ(dsm.inputRing->getUsed(), 3000000) << "unread bytes survive the growth";
    // The 2999900 bytes that arrived after the length was read came off the count; the 100 that
    // were in the ring before it did not.
    EXPECT_EQ(dsm.discard, 100);
    Bytes payload(3000000);
    dsm.readBytes(payload, 0, 3000000);
    // Index 99 is the last of the early bytes and the end belongs to the late ones, so the order
    // survived the growth.
    EXPECT_EQ(payload[99], 7);
    EXPECT_EQ(payload.back(), 9);
    EXPECT_EQ(dsm.inputRing->getSize(), 1 << 20);
}

TEST(ConnectionMessagesTest, RejectsDsmRectangleLengthsOutOfRange) {
    // The nearest values outside the range on either side. The error prints them unsigned, so -1
    // appears as 4294967295.
    for (const int32_t length : {-1, rfb::Connection::kMaxDsmRectLength + 1}) {
        Loopback link(true);
        link.send(be32(static_cast<uint32_t>(length)));
        link.rfb->updateRectEncoding = 0;
        EXPECT_EQ(thrownMessage([&] { link.rfb->readDsmRectLength(); }),
                  "Invalid rectangle payload length " +
                      std::to_string(static_cast<uint32_t>(length)));
        // The refused length must not have enlarged the ring.
        EXPECT_EQ(link.rfb->transport->inputRing->getSize(), 1 << 20);
    }
}

TEST(ConnectionMessagesTest, ReadsOneTypeByteWithoutDsm) {
    Loopback link(false);
    // Without the layer these are two messages of type 0; a reader that still expected a copy
    // would take both bytes at once.
    link.send({0, 0});
    int32_t mt = -1;
    ASSERT_TRUE(link.rfb->readServerMessageType(mt));
    EXPECT_EQ(mt, 0);
    ASSERT_TRUE(link.rfb->readServerMessageType(mt));
    EXPECT_EQ(mt, 0);
}

TEST(ConnectionMessagesTest, ReadsUpdateHeaderAndChecksRectangles) {
    struct Case {
        int x, y, w, h, enc;
        // Null means that the rectangle is accepted.
        const char* error;
    };
    // The framebuffer is 100x50. A rectangle 100 wide at x = 1 ends at 101 and is refused, as is
    // one 51 high. With 65535 for both position and size the sum is 131070, which must not wrap to
    // 16 bits and pass.
    const Case cases[] = {
        {0, 0, 100, 50, 0, nullptr},
        {1, 0, 100, 50, 0, "Framebuffer update rectangle too large: 100x50 at (1,0)"},
        {0, 0, 10, 51, 5, "Framebuffer update rectangle too large: 10x51 at (0,0)"},
        {0, 0, 2000, 2000, -223, nullptr},  // a desktop size change may be larger
        {0, 0, 2000, 2000, -224, nullptr},
        {99, 49, 2, 2, -232, "Framebuffer update rectangle too large: 2x2 at (99,49)"},
        {99, 49, 64, 64, -239, nullptr},  // a cursor's hot spot, not a screen area
        {65535, 65535, 65535, 65535, 16,
         "Framebuffer update rectangle too large: 65535x65535 at (65535,65535)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.enc) + " at " + std::to_string(c.x));
        Loopback link(false);
        link.rfb->setFramebufferSize(100, 50);
        auto u16 = [](int v) {
            return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        };
        // One padding byte, the rectangle count, then the twelve-byte header of the first
        // rectangle; the second is announced but not sent.
        link.send(cat({{0},
                       u16(2),
                       u16(c.x),
                       u16(c.y),
                       u16(c.w),
                       u16(c.h),
                       be32(static_cast<uint32_t>(c.enc))}));
        link.rfb->readFramebufferUpdate();
        EXPECT_EQ(link.rfb->updateNRects, 2);
        EXPECT_EQ(link.rfb->numUpdatesInSession, 1);
        // readFramebufferUpdate reads only the count, so a bad rectangle shows up here and not in
        // the call before.
        const std::string error = thrownMessage([&] { link.rfb->readFramebufferUpdateRectHdr(); });
        EXPECT_EQ(error, c.error ? c.error : "<no exception>");
        // The header fields are stored before the check, so they hold the received values even
        // when the rectangle was refused.
        EXPECT_EQ(link.rfb->updateRectW, c.w);
        EXPECT_EQ(link.rfb->updateRectEncoding, c.enc);
        EXPECT_EQ(link.rfb->wereZlibUpdates, c.enc == 16);
    }
}

TEST(ConnectionMessagesTest, ReadsCompactLengthsAndCopyRect) {
    Loopback link(false);
    // Compact lengths carry seven bits per byte, low bits first, with the top bit meaning that
    // more follows; a third byte gives all eight. 80 01 is 0 + (1 << 7) = 128, and FF FF FF is 127
    // + (127 << 7) + (255 << 14) = 0x3FFFFF. The last four bytes are the CopyRect source.
    link.send({0x7F, 0x80, 0x01, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0xFF, 0xFE});
    EXPECT_EQ(link.rfb->readCompactLen(), 127);
    EXPECT_EQ(link.rfb->readCompactLen(), 128);
    EXPECT_EQ(link.rfb->readCompactLen(), 0x3FFFFF);
    link.rfb->readCopyRect();
    EXPECT_EQ(link.rfb->copyRectSrcX, 0x1234);
    EXPECT_EQ(link.rfb->copyRectSrcY, 0xFFFE);
}

// --- Clipboard -------------------------------------------------------------------------------

Bytes cutText(const Bytes& payload) {
    // Three padding bytes, the length and the text, without the type byte, as readServerCutText
    // expects it.
    return cat({{0, 0, 0}, be32(static_cast<uint32_t>(payload.size())), payload});
}

// The server's Extended Clipboard capabilities (action "caps", text up to 1 MiB).
Bytes clipboardCaps() {
    // The negative length marks the extended form, and its magnitude 8 covers the four flag bytes
    // and the four of the size limit.
    return cat({{0, 0, 0}, be32(static_cast<uint32_t>(-8)), be32(0x01000001), be32(1 << 20)});
}

TEST(ConnectionMessagesTest, PlainCutTextIsDecodedAndUnescaped) {
    struct Case {
        const char* name;
        bool unixDesktop;
        Bytes payload;
        const char* expected;
    };
    const Case cases[] = {
        {"escape", false, text("caf\\u00E9!"), "caf\xC3\xA9!"},
        {"Latin-1 byte", false, {'x', 0xE9}, "x\xC3\xA9"},
        {"surrogate pair", false, text("\\uD83D\\uDE00"), "\xF0\x9F\x98\x80"},
        {"lone surrogate", false, text("\\uD83Dx"), "\xEF\xBF\xBDx"},
        {"not an escape", false, text("C:\\users\\u12"), "C:\\users\\u12"},
        {"line ends", false, text("a\r\r\nb\r\n"), "a\r\nb\r\n"},
        {"UTF-8 not taken for Unix", false, text("gr\xC3\xBC\xC3\x9F \\u20AC"),
         "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"},
        {"Latin-1 that starts like UTF-8", false, {0xC3, 'x', 0xBC}, "\xC3\x83x\xC2\xBC"},
        {"Unix keeps escapes", true, text("\\u00E9 \xC3\xA9"), "\\u00E9 \xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback link(false);
        link.rfb->desktopUnix = c.unixDesktop;
        link.send(cutText(c.payload));
        EXPECT_EQ(link.rfb->readServerCutText(), c.expected);
        // One message gives one clipboard update, with the plain text in both text fields and the
        // other formats empty.
        ASSERT_EQ(link.activity.puts.size(), 1u);
        EXPECT_EQ(link.activity.puts[0],
                  std::string("text=") + c.expected + "|rtf=|html=|FClipBoardText=" + c.expected);
    }
}

TEST(ConnectionMessagesTest, EmptyCutTextLeavesTheClipboardAlone) {
    Loopback link(false);
    link.send(cutText({}));
    EXPECT_EQ(link.rfb->readServerCutText(), "");
    // No update at all, which differs from putting an empty text and so wiping what the user had
    // copied.
    EXPECT_TRUE(link.activity.puts.empty());
}

TEST(ConnectionMessagesTest, ReadsExtendedClipboardProvide) {
    Bytes entries;
    // Each entry is its size, its bytes and a zero byte that the size includes. The flags sent
    // below name three formats, so the fourth entry has none and must not reach the clipboard.
    for (const std::string& e : {std::string("hello\r\r\nw\xC3\xB6rld"), std::string("{\\rtf1 x}"),
                                 std::string("Version:0.9 <b>x</b>"), std::string("other")}) {
        entries = cat({entries, be32(static_cast<uint32_t>(e.size() + 1)), text(e), {0}});
    }
    const Bytes compressed = deflateSync(entries);
    for (bool dsm : {false, true}) {
        SCOPED_TRACE(dsm ? "DSM" : "plain");
        Loopback link(dsm);
        // Then a harmless message: the reader must stop exactly at the end of this one.
        link.send(cat({{0, 0, 0},
                       be32(static_cast<uint32_t>(-(4 + int(compressed.size())))),
                       be32(0x10000007),
                       compressed,
                       cutText(text("z"))}));
        EXPECT_EQ(link.rfb->readServerCutText(), "hello\r\nw\xC3\xB6rld");
        ASSERT_EQ(link.activity.puts.size(), 1u);
        // The last field is the text directly followed by the RTF. The line end CR CR LF has been
        // reduced to CR LF.
        EXPECT_EQ(link.activity.puts[0],
                  "text=hello\r\nw\xC3\xB6rld|rtf={\\rtf1 x}|html=Version:0.9 <b>x</b>"
                  "|FClipBoardText=hello\r\nw\xC3\xB6rld{\\rtf1 x}");
        // Reads correctly only if the first call consumed its whole message and, with DSM on, left
        // the cipher at the right position.
        EXPECT_EQ(link.rfb->readServerCutText(), "z");
    }
}

TEST(ConnectionMessagesTest, SkipsOtherExtendedClipboardActions) {
    Loopback link(false);
    // A "notify" (action 8) with 3 bytes of data, then plain text.
    link.send(cat({{0, 0, 0},
                   be32(static_cast<uint32_t>(-7)),
                   be32(0x08000001),
                   {9, 9, 9},
                   cutText(text("after"))}));
    // The length -7 covers four flag bytes and three of data. They have to be consumed even though
    // nothing is done with them, or the next read would start in the middle.
    EXPECT_EQ(link.rfb->readServerCutText(), "");
    EXPECT_TRUE(link.activity.puts.empty());
    EXPECT_EQ(link.rfb->readServerCutText(), "after");
}

TEST(ConnectionMessagesTest, RejectsCutTextBeyondItsBound) {
    struct Case {
        const char* name;
        int32_t length;
        const char* message;
    };
    // The bound is 10 MiB, 10485760. The extended case is the four flag bytes plus one byte more
    // than that; -2 leaves no room for the flags; INT32_MIN has no positive counterpart in 32
    // bits.
    const Case cases[] = {
        {"plain", 10 * 1024 * 1024 + 1, "Invalid cut text length 10485761"},
        {"extended", -(10 * 1024 * 1024 + 5), "Invalid cut text length -10485765"},
        {"extended without flags", -2, "Invalid cut text length -2"},
        {"most negative", INT32_MIN, "Invalid cut text length -2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback link(false);
        // Only the header is sent, so the length has to be refused before any payload is waited
        // for.
        link.send(cat({{0, 0, 0}, be32(static_cast<uint32_t>(c.length))}));
        EXPECT_EQ(thrownMessage([&] { link.rfb->readServerCutText(); }), c.message);
    }
}

TEST(ConnectionMessagesTest, StopsInflatingAnOversizedExtendedClipboard) {
    // 65 MiB of one letter compresses to very little, so the message passes the cut text length
    // check and only the 64 MiB limit on inflated data can stop it.
    const Bytes compressed = deflateSync(cat({be32(65 << 20), Bytes(65 << 20, 'a')}));
    Loopback link(false);
    // Declared after link, so its destructor joins the thread before the sockets it writes to are
    // destroyed.
    std::jthread sender([&] {
        link.send(cat({{0, 0, 0},
                       be32(static_cast<uint32_t>(-(4 + int(compressed.size())))),
                       be32(0x10000001),
                       compressed}));
    });
    EXPECT_EQ(thrownMessage([&] { link.rfb->readServerCutText(); }),
              "Inflated data exceeds 67108864 bytes");
}

TEST(ConnectionMessagesTest, WritesExtendedClipboardProvideThatZlibInflates) {
    struct Case {
        const char* name;
        rfb::ClipboardContent local;
        uint32_t flags;
        Bytes entries;
    };
    // Sizes include the closing zero byte: the text is 5 + 1 = 6, with CRLF turned into LF. The
    // RTF goes out as Latin-1, so its accented letter is one byte and the entry is 9 + 1 = 10; the
    // HTML is 18 + 1 = 19.
    const Case cases[] = {
        {"text only", {}, 0x10000001, cat({be32(6), text("a\nb\xC3\xA9"), {0}})},
        {"with RTF and HTML",
         {"", "{\\rtf1 \xC3\xA9}", "Version:1 <i>x</i>"},
         0x10000007,
         cat({be32(6),
              text("a\nb\xC3\xA9"),
              {0},
              be32(10),
              text("{\\rtf1 \xE9}"),
              {0},
              be32(19),
              text("Version:1 <i>x</i>"),
              {0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loopback link(true);
        link.activity.local = c.local;
        // The capabilities must be read before the write, or the connection would send plain cut
        // text.
        link.send(clipboardCaps());
        EXPECT_EQ(link.rfb->readServerCutText(), "");
        link.rfb->writeClientCutText("a\r\nb\xC3\xA9");
        const Bytes sent = link.sentByViewer();
        // Stops the test here if the header is incomplete, because the iterators below would
        // otherwise run past the end.
        ASSERT_GE(sent.size(), 13u);
        const Bytes compressed(sent.begin() + 13, sent.end());
        // DSM prefix, header, negative length counting the flags, flags.
        EXPECT_EQ(hex(Bytes(sent.begin(), sent.begin() + 13)),
                  hex(cat({{6, 6, 0, 0, 0},
                           be32(static_cast<uint32_t>(-(4 + int(compressed.size())))),
                           be32(c.flags)})));
        // Compared after inflating, since the compressed bytes themselves depend on how zlib was
        // set up.
        EXPECT_EQ(hex(inflateSync(compressed)), hex(c.entries));
    }
}

// A desktop not taken for a Unix one that never announced Extended Clipboard gets plain
// Latin-1 cut text (a negative length would end its session); after its capabilities arrive,
// the extended form.
TEST(ConnectionMessagesTest, SendsExtendedClipboardOnlyAfterTheServerAnnouncedIt) {
    Loopback link(false);
    link.rfb->writeClientCutText("gr\xC3\xBC\r\n\xE2\x82\xAC");
    link.send(clipboardCaps());
    EXPECT_EQ(link.rfb->readServerCutText(), "");
    EXPECT_TRUE(link.activity.puts.empty());
    link.rfb->writeClientCutText("x");

    const Bytes sent = link.sentByViewer();
    // The euro sign has no Latin-1 code and becomes '?', the u with diaeresis becomes FC and CRLF
    // becomes LF, which makes five bytes.
    const Bytes plain = cat({{6, 0, 0, 0}, be32(5), {'g', 'r', 0xFC, '\n', '?'}});
    // Twelve bytes of extended header here instead of 13, because without DSM the type is not
    // doubled.
    ASSERT_GE(sent.size(), plain.size() + 12);
    EXPECT_EQ(hex(Bytes(sent.begin(), sent.begin() + plain.size())), hex(plain));
    const Bytes extended(sent.begin() + plain.size(), sent.end());
    const Bytes compressed(extended.begin() + 12, extended.end());
    EXPECT_EQ(hex(Bytes(extended.begin(), extended.begin() + 12)),
              hex(cat({{6, 0, 0, 0},
                       be32(static_cast<uint32_t>(-(4 + int(compressed.size())))),
                       be32(0x10000001)})));
    EXPECT_EQ(hex(inflateSync(compressed)), hex(cat({be32(2), text("x"), {0}})));
}

// --- Text helpers ----------------------------------------------------------------------------

TEST(ConnectionMessagesTest, GuessesTheEncodingOfBytes) {
    struct Case {
        Bytes bytes;
        const char* expected;
    };
    // E9 would open a three-byte UTF-8 sequence, but the space after it is no continuation byte,
    // so the guess falls to ISO-8859-1. Empty input counts as ASCII.
    const Case cases[] = {
        {text("plain.txt"), "ASCII"},
        {{}, "ASCII"},
        {{0xC3, 0xA9}, "UTF-8"},
        {{'a', 0xE2, 0x82, 0xAC, 'b'}, "UTF-8"},
        {{0xE9, 0x20}, "ISO-8859-1"},
        {{'a', 0xA9, 'b'}, "ISO-8859-1"},  // a continuation byte cannot lead
        {{'a', 0, 0xE9, 0x20}, "ASCII"},   // only up to the first zero byte
        {{0xC3, 0xA9, 0xA9}, "UTF-8"},     // the check is loose about extra continuations
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        EXPECT_EQ(rfb::Connection::guessEncoding(c.bytes), c.expected);
    }
}

TEST(ConnectionMessagesTest, FindsTheLargestUtf16Unit) {
    // The result is a UTF-16 unit, not a byte or a code point: C3 A9 counts as E9, and an empty
    // string gives 0.
    EXPECT_EQ(rfb::Connection::maxCodeUnit(""), 0);
    EXPECT_EQ(rfb::Connection::maxCodeUnit("abc"), 'c');
    EXPECT_EQ(rfb::Connection::maxCodeUnit("a\xC3\xA9"), 0xE9);
    EXPECT_EQ(rfb::Connection::maxCodeUnit("\xE2\x82\xAC"
                                           "z"),
              0x20AC);
    EXPECT_EQ(rfb::Connection::maxCodeUnit("\xF0\x9F\x98\x80"), 0xDE00);  // U+1F600 as D83D DE00
}

}  // namespace
