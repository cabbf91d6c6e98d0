#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/Aes.h"
#include "core/crypto/Rc4.h"
#include "core/crypto/Rsa.h"
#include "core/net/TcpClient.h"
#include "core/rfb/MemorySource.h"
#include "core/rfb/RecordLayer.h"
#include "core/rfb/Transport.h"
#include "core/util/Errors.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::thrownMessage;

// One AES block long. Both ends of a direction must start from the same vector, or their key
// streams would differ from the first byte.
const Bytes kZeroIv(16, 0);

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Parts can be written as nested braces, where the numbers are byte values and not sizes: {13, 13}
// adds two bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The same arguments give the same bytes, so a test can regenerate the expected data instead of
// keeping it. Lost, repeated or exchanged pieces show up as differences.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The output byte
        // comes from bits 16 to 23, because the lowest bits of such a sequence repeat after very
        // few steps.
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(seed >> 16);
    }
    return out;
}

// The three forms of the stream: plain, the original layer's AES-OFB, version 2's records.
enum class Mode { Plain, Ofb, Records };

// Server-side record size: the stream is sealed in records of this many bytes, so that reads
// cross record boundaries.
constexpr size_t kServerRecord = 777;

// A transport on one end of a connected socket pair; the test plays the server on the other
// end, with its own ciphers once the link is encrypted.
struct Link {
    explicit Link(Mode mode) : Link(mode != Mode::Plain) {
        if (mode != Mode::Records) return;
        const rfb::RecordKeys keys = rfb::deriveRecordKeys(Bytes(32, 0x5c), Bytes(270, 0x30));
        dsm.sendCipher.reset();
        dsm.receiveCipher.reset();
        dsm.sendRecords = std::make_unique<rfb::RecordWriter>(keys.viewerToServer);
        dsm.receiveRecords = std::make_unique<rfb::RecordReader>(keys.serverToViewer);
        serverRecords(keys);
    }

    // The server's side of version 2, as after the handshake.
    void serverRecords(const rfb::RecordKeys& keys) {
        toClient.reset();
        fromClient.reset();
        toClientRecords = std::make_unique<rfb::RecordWriter>(keys.serverToViewer);
        fromClientRecords = std::make_unique<rfb::RecordReader>(keys.viewerToServer);
    }

    // The default key has 32 bytes, which selects AES-256.
    explicit Link(bool encrypted, const Bytes& key = Bytes(32, 0x5c)) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        client.adopt(fds[0]);
        server.adopt(fds[1]);
        // A byte that never comes then ends in a failed read after ten seconds instead of a test
        // that hangs.
        client.setReadTimeoutMs(10000);
        server.setReadTimeoutMs(10000);
        if (encrypted) {
            // Each end has one cipher per direction, since sending and receiving advance
            // independently. The transport's sendCipher pairs with the server's fromClient, and
            // its receiveCipher with toClient.
            dsm.sendCipher = std::make_unique<crypto::AesOfb>(key, kZeroIv);
            dsm.receiveCipher = std::make_unique<crypto::AesOfb>(key, kZeroIv);
            // Set by hand, together with the ciphers, so that tests of the encrypted mode need no
            // key exchange.
            dsm.isEncrypted = true;
            serverCiphers(key);
        }
    }

    // The server's side of the stream, as after the handshake.
    void serverCiphers(const Bytes& key) {
        // New ciphers start again at the beginning of the key stream, so this may only be called
        // when the transport's own ciphers have not processed any bytes yet.
        toClient = std::make_unique<crypto::AesOfb>(key, kZeroIv);
        fromClient = std::make_unique<crypto::AesOfb>(key, kZeroIv);
    }

    Bytes seal(const Bytes& plain) {
        if (!toClientRecords) return toClient ? toClient->encrypt(plain) : plain;
        Bytes wire;
        for (size_t at = 0; at < plain.size(); at += kServerRecord) {
            toClientRecords->seal(plain.data() + at, std::min(kServerRecord, plain.size() - at),
                                  wire);
        }
        return wire;
    }

    void send(const Bytes& plain) { server.write(seal(plain)); }

    // Closing our end first lets a writer that is still sending (after a failed read) finish.
    ~Link() { client.close(); }

    // Sends plain in pieces of chunk bytes from another thread, so that the reader sees the
    // stream arrive piece by piece.
    void sendInPieces(const Bytes& plain, size_t chunk) {
        // seal() runs here in the calling thread while the lambda is created; the writer thread
        // gets finished bytes and never touches the cipher. The lambda owns those bytes, so plain
        // may go away while sending continues.
        writer = std::jthread([this, wire = seal(plain), chunk] {
            try {
                for (size_t at = 0; at < wire.size(); at += chunk) {
                    // The last piece is cut to what is left: 10 bytes in pieces of 4 go out as 4,
                    // 4 and 2.
                    server.write(wire.data() + at, std::min(chunk, wire.size() - at));
                }
            } catch (const net::SocketError&) {
                // The reader has given up; its checks report why.
            }
        });
    }

    Bytes receive(size_t n) {
        if (!fromClientRecords) {
            Bytes wire = server.readBytes(n);
            return fromClient ? fromClient->decrypt(wire) : wire;
        }
        Bytes plain(n);
        for (size_t got = 0; got < n;) {
            rfb::RecordReader& r = *fromClientRecords;
            if (r.readable() == 0) {
                const size_t room = r.roomSize();
                server.readExact(r.room(), room);
                r.filled(room);
            }
            got += r.read(plain.data() + got, n - got);
        }
        return plain;
    }

    net::TcpClient client;
    net::TcpClient server;
    rfb::Transport dsm{&client};
    std::unique_ptr<crypto::AesOfb> toClient;
    std::unique_ptr<crypto::AesOfb> fromClient;
    std::unique_ptr<rfb::RecordWriter> toClientRecords;
    std::unique_ptr<rfb::RecordReader> fromClientRecords;
    // Has to stay the last member: destruction runs in reverse order, and the thread uses server
    // until it ends.
    std::jthread writer;  // joined first
};

const char* modeName(Mode mode) {
    return mode == Mode::Plain ? "plain" : mode == Mode::Ofb ? "AES-OFB" : "records";
}
constexpr Mode kModes[] = {Mode::Plain, Mode::Ofb, Mode::Records};

// ------------------------------------------------------------------------------------ readers

// One of each reader over a stream that readerScriptStream() produces; the results as text.
constexpr size_t kPayloadSize = 3000;
constexpr int32_t kSkipped = 66000;  // more than one scratch chunk

// Numbers are big-endian. 0xAB is 171, 0xFFFE is 65534 and 0x80000001 is -2147483647 as a signed
// int. The first long has only its top byte set to 1, giving 2^56 = 72057594037927936, and eight
// 0xFF bytes give -1.
Bytes readerScriptStream() {
    return concat({{0xAB, 0x07, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01},
                   {0x01, 0, 0, 0, 0, 0, 0, 0},
                   Bytes(8, 0xFF),
                   bytes("hello"),
                   pattern(kPayloadSize, 1),
                   Bytes(static_cast<size_t>(kSkipped), 0xEE),
                   {0x42}});
}

// The calls must follow the layout of readerScriptStream() exactly; one read of the wrong width
// would shift all later results.
std::string runReaderScript(rfb::Transport& dsm) {
    std::string out = std::to_string(dsm.readByte());
    uint8_t ub = 0;
    const bool gotByte = dsm.readUnsignedByte(ub);
    out += std::string(gotByte ? " true:" : " false:") + std::to_string(ub);
    out += " " + std::to_string(dsm.readUnsignedShort());
    out += " " + std::to_string(dsm.readInt());
    out += " " + std::to_string(dsm.readLong());
    out += " " + std::to_string(dsm.readLong());
    Bytes text = bytes("........");
    // Offset 2 and length 5: the dots around "hello" show that nothing outside the requested range
    // is written.
    dsm.readBytes(text, 2, 5);
    out += " " + std::string(text.begin(), text.end());
    Bytes payload(kPayloadSize);
    dsm.readBytes(payload.data(), payload.size());
    out += payload == pattern(kPayloadSize, 1) ? " payload" : " payload differs";
    dsm.skipBytes(kSkipped);
    // The byte right behind the skipped block. It reads as 0x42 = 66 only if skipBytes() took
    // exactly kSkipped bytes.
    out += " " + std::to_string(dsm.readByte());
    return out;
}

TEST(TransportTest, ReadersGiveTheSameValuesWhateverTheModeAndArrival) {
    const std::string expected =
        "171 true:7 65534 -2147483647 72057594037927936 -1 ..hello. payload 66";
    const Bytes stream = readerScriptStream();
    for (Mode mode : kModes) {
        for (size_t chunk : {stream.size(), size_t{1}, size_t{4093}}) {
            SCOPED_TRACE(std::string(modeName(mode)) + ", pieces of " + std::to_string(chunk));
            Link link(mode);
            link.sendInPieces(stream, chunk);
            EXPECT_EQ(runReaderScript(link.dsm), expected);
            EXPECT_EQ(link.dsm.receivedBytes, stream.size());
        }
    }
}

// A recording is read through the same ByteSource face as the socket: copied or lent, the
// bytes are counted, taken off the framing's payload count and shown to the tap alike.
TEST(TransportTest, RecordedBytesAreLentAndCountedLikeReadOnes) {
    class Collect : public rfb::ByteSink {
    public:
        void received(const uint8_t* data, size_t n) override {
            seen.insert(seen.end(), data, data + n);
        }
        Bytes seen;
    };
    const Bytes stream = pattern(10, 3);
    rfb::MemorySource recording(stream);
    Collect tap;
    // No client is needed here, as the bytes come from source.
    rfb::Transport dsm(nullptr);
    dsm.source = &recording;
    dsm.tap = &tap;
    // Fewer than the eight bytes taken below, to show that the count stops at 0: the first four
    // leave 2, and the next four would otherwise make it -2.
    dsm.discard = 6;
    rfb::ByteSource& in = dsm;
    // Asking for more than there is does not fail; the recording reports what it has.
    EXPECT_GE(in.bytesAtHand(100), stream.size());
    Bytes first(4);
    in.readExact(first.data(), first.size());
    // The pointer leads into stream itself, four bytes in, which proves that the loan made no
    // copy.
    EXPECT_EQ(in.borrow(4), stream.data() + 4);
    EXPECT_EQ(in.borrow(3), nullptr);  // only two left: nothing taken
    EXPECT_EQ(dsm.receivedBytes, 8u);
    EXPECT_EQ(dsm.discard, 0);
    EXPECT_EQ(tap.seen, Bytes(stream.begin(), stream.begin() + 8));
    // The refused loan left both bytes in place, so they can still be read, high byte first.
    EXPECT_EQ(dsm.readUnsignedShort(), stream[8] << 8 | stream[9]);
}

TEST(TransportTest, ReadsLargerThanTheRingAndTheSocketBufferArriveWhole) {
    // A rectangle payload of several MiB, announced through discard as the protocol loop does.
    const Bytes payload = pattern(3 * 1024 * 1024 + 5, 2);
    Link link(true);
    // The extra 1 covers the leading 0x09, so that the count ends at exactly 0 after the payload.
    link.dsm.discard = static_cast<int32_t>(payload.size() + 1);
    link.sendInPieces(concat({{0x09}, payload}), 100000);

    EXPECT_EQ(link.dsm.readByte(), 0x09);
    Bytes got(payload.size());
    link.dsm.readBytes(got.data(), got.size());
    EXPECT_TRUE(got == payload);
    EXPECT_EQ(link.dsm.discard, 0);
    EXPECT_EQ(link.dsm.inputRing->getSize(), 0x100000);  // the payload went past the ring
}

TEST(TransportTest, ReadTakesWhatHasArrivedUpToTheBufferSize) {
    for (Mode mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        Link link(mode);
        link.send(bytes("0123456789"));
        std::string got;
        while (got.size() < 10) {
            Bytes buffer(4);
            const int32_t n = link.dsm.read(buffer);
            ASSERT_LE(n, 4);
            got.append(buffer.begin(), buffer.begin() + n);
        }
        EXPECT_EQ(got, "0123456789");
        EXPECT_EQ(link.dsm.receivedBytes, 10u);
    }
}

TEST(TransportTest, PullLoopTakesOnlyTheMissingBytes) {
    Link link(true);
    link.send({0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00});
    // Smaller than the six bytes pulled in below: four leave 1, and two more must stop at 0.
    link.dsm.discard = 5;

    // The argument is the total wanted in the ring, not an amount to add. That is why the same
    // call again takes nothing, and fillInput(6) takes just two more.
    link.dsm.fillInput(4);
    EXPECT_EQ(link.dsm.inputRing->getUsed(), 4);
    EXPECT_EQ(link.client.available(), 4u);
    EXPECT_EQ(link.dsm.discard, 1);

    link.dsm.fillInput(4);  // already there: nothing is taken
    EXPECT_EQ(link.dsm.inputRing->getUsed(), 4);
    EXPECT_EQ(link.client.available(), 4u);

    link.dsm.fillInput(6);
    EXPECT_EQ(link.dsm.inputRing->getUsed(), 6);
    EXPECT_EQ(link.client.available(), 2u);
    EXPECT_EQ(link.dsm.discard, 0);  // never below 0

    EXPECT_EQ(link.dsm.readInt(), -2147483647);
    // This value is split: its first two bytes are in the ring and the other two still in the
    // socket.
    EXPECT_EQ(link.dsm.readInt(), 256);
}

TEST(TransportTest, EncryptedReadersStopWhenTheTransportIsClosed) {
    Link link(true);
    link.dsm.isDisconnected = true;
    // A value that no read produced, to show that a failed readUnsignedByte() leaves its argument
    // alone. This reader reports the end by returning false, while readInt() throws.
    uint8_t ub = 0x33;
    EXPECT_FALSE(link.dsm.readUnsignedByte(ub));
    EXPECT_EQ(ub, 0x33);
    EXPECT_EQ(thrownMessage([&] { link.dsm.readInt(); }), "disconnected");
    EXPECT_EQ(link.dsm.receivedBytes, 0u);
}

TEST(TransportTest, EncryptedReadersReportAPeerThatHasGone) {
    for (Mode mode : {Mode::Ofb, Mode::Records}) {
        SCOPED_TRACE(modeName(mode));
        Link link(mode);
        link.send({0x01, 0x02});
        link.server.close();
        // The two bytes that did arrive are not lost; the missing ones end in "disconnected".
        EXPECT_EQ(link.dsm.readUnsignedShort(), 0x0102);
        EXPECT_EQ(thrownMessage([&] { link.dsm.readInt(); }), "disconnected");
    }
}

// With records, a changed record and one whose end never came both end the stream with the
// text the user reads, and not one byte of that record reaches a reader.
TEST(TransportTest, RecordsThatWereChangedOrCutShortEndTheStream) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    const Case cases[] = {
        {"byte flipped", [](Bytes& wire) { wire[kServerRecord + 30] ^= 0x20; }},
        {"cut short", [](Bytes& wire) { wire.resize(wire.size() - 5); }},
        {"length beyond the bound", [](Bytes& wire) { wire[kServerRecord + 20 + 1] = 0x11; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link(Mode::Records);
        const Bytes plain = pattern(2 * kServerRecord, 8);
        Bytes wire = link.seal(plain);
        c.change(wire);
        link.server.write(wire);
        link.server.close();
        Bytes first(kServerRecord);
        link.dsm.readBytes(first.data(), first.size());
        EXPECT_TRUE(first == Bytes(plain.begin(), plain.begin() + kServerRecord));
        uint8_t b = 0;
        try {
            link.dsm.readBytes(&b, 1);
            ADD_FAILURE() << "read " << int{b};
        } catch (const util::Error& e) {
            EXPECT_EQ(e.kind(), util::ErrorKind::ProtocolViolation);
            EXPECT_STREQ(e.what(), rfb::kRecordChangedMessage);
        }
        EXPECT_EQ(link.dsm.receivedBytes, kServerRecord);
    }
}

TEST(TransportTest, EmptyingKeepsTheKeyStreamInStep) {
    for (Mode mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        Link link(mode);
        link.send(bytes("stale bytes"));
        link.dsm.fillInput(5);  // some in the ring, the rest in the socket's buffer
        EXPECT_FALSE(link.dsm.isEmpty());
        link.dsm.drainInput();
        EXPECT_TRUE(link.dsm.isEmpty());

        link.send(bytes("fresh"));
        Bytes got(5);
        link.dsm.readBytes(got, 0, 5);
        EXPECT_EQ(got, bytes("fresh"));
    }
}

// ------------------------------------------------------------------------------------ writers

TEST(TransportTest, EncryptedWritesCarryTheMessageTypeUntilStreaming) {
    const Bytes updateRequest{3, 1, 0, 0, 0, 0, 0x04, 0x00, 0x03, 0x00};
    const Bytes chunk{0xA0, 0xA1, 0xA2, 0xA3};
    struct Expected {
        Mode mode;
        Bytes wire;
    };
    const Bytes framed =
        concat({{3}, updateRequest, {13, 13}, bytes("RFB"), {7, 0xA1, 0xA2}, {80, 0, 0, 0}});
    const Expected cases[] = {
        {Mode::Plain, concat({updateRequest, {13}, bytes("RFB"), {0xA1, 0xA2}, {80, 0, 0, 0}})},
        {Mode::Ofb, framed},
        {Mode::Records, framed},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(modeName(c.mode));
        Link link(c.mode);
        link.dsm.write(updateRequest, 3, true);
        link.dsm.write(uint8_t{13}, 13, true);
        link.dsm.write(bytes("RFB"), -1, true);
        link.dsm.lockWriter();
        link.dsm.write(chunk, 1, 2, 7, false);
        link.dsm.unlockWriter();
        link.dsm.streamingOut = true;
        link.dsm.write(Bytes{80, 0, 0, 0}, 80, true);

        EXPECT_EQ(link.receive(c.wire.size()), c.wire);
        EXPECT_EQ(link.dsm.sentBytes, 10u + 1u + 3u + 2u + 4u);
    }
}

TEST(TransportTest, WritesOnAClosedTransportAreDropped) {
    for (Mode mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        Link link(mode);
        link.dsm.isDisconnected = true;
        link.dsm.write(bytes("lost"), 6, true);
        link.dsm.write(uint8_t{1}, -1, true);
        EXPECT_EQ(link.dsm.sentBytes, 0u);
        // Nothing left, and the encryptor did not advance: the next write arrives intact.
        link.dsm.isDisconnected = false;
        link.dsm.write(bytes("kept"), -1, true);
        EXPECT_EQ(link.receive(4), bytes("kept"));
    }
}

TEST(TransportTest, MessagesFromSeveralThreadsStayWholeAndInKeyStreamOrder) {
    // Each record is 16 equal bytes; one thread writes its records in two parts under
    // lockWriter, the other in one locked write. Interleaving or a key stream used out of
    // order would show as a mixed record.
    constexpr int kRecords = 2000;
    for (Mode mode : {Mode::Ofb, Mode::Records}) {
        SCOPED_TRACE(modeName(mode));
        Link link(mode);
        std::jthread split([&] {
            for (int i = 0; i < kRecords; ++i) {
                link.dsm.lockWriter();
                link.dsm.write(Bytes(5, 'A'), -1, false);
                link.dsm.write(Bytes(11, 'A'), -1, false);
                link.dsm.unlockWriter();
            }
        });
        std::jthread whole([&] {
            for (int i = 0; i < kRecords; ++i) link.dsm.write(Bytes(16, 'B'), -1, true);
        });
        int counts[2] = {0, 0};
        for (int i = 0; i < 2 * kRecords; ++i) {
            const Bytes record = link.receive(16);
            ASSERT_TRUE(std::all_of(record.begin(), record.end(),
                                    [&](uint8_t b) { return b == record[0]; }))
                << "record " << i;
            ASSERT_TRUE(record[0] == 'A' || record[0] == 'B');
            ++counts[record[0] - 'A'];
        }
        EXPECT_EQ(counts[0], kRecords);
        EXPECT_EQ(counts[1], kRecords);
    }
}

// --------------------------------------------------------------------------------- handshake

Bytes sha1(const Bytes& data) {
    // Sized for the largest digest OpenSSL knows, then cut to the 20 bytes of SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha1(), nullptr);
    out.resize(size);
    return out;
}

Bytes derFromHex(const std::string& hex) {
    Bytes out;
    // Expects two digits and one separator per byte, hence the step of 3. The last byte needs no
    // separator: "30 82 01" is read at 0, 3 and 6.
    for (size_t i = 0; i + 1 < hex.size(); i += 3) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Two 2048-bit key pairs, made once: the server's and the supporter's.
struct HandshakeKeys {
    HandshakeKeys() {
        server.generateKeys();
        client.generateKeys();
        // The server's key is exported as the public blob that opens the handshake, the client's
        // with its private part, which it needs for signing.
        serverBlob = derFromHex(crypto::keyToHex(server, "", true));
        clientPrivate = derFromHex(crypto::keyToHex(client, "", false));
    }
    crypto::Rsa server;
    crypto::Rsa client;
    Bytes serverBlob;
    Bytes clientPrivate;
};

HandshakeKeys& keys() {
    // Made on the first call and then shared, so tests that never ask for keys do not pay for
    // generating them.
    static HandshakeKeys made;
    return made;
}

// The server's opening: key blob, parameters (the middle two bytes are not looked at), and the
// version message sealed with RC4 under its key's digest.
void sendOpening(Link& link, uint8_t selector, uint8_t authFlags) {
    Bytes rc4Key = sha1(keys().serverBlob);
    // The RC4 key is the first 16 of the digest's 20 bytes.
    rc4Key.resize(16);
    link.server.write(concat({keys().serverBlob,
                              {selector, 0xA5, 0x5A, authFlags},
                              crypto::Rc4(rc4Key).encrypt(bytes("RFB 003.008\n"))}));
}

TEST(TransportTest, HandshakeAgreesOnASessionKeyAndSignsWhenAsked) {
    struct Case {
        uint8_t selector;
        uint8_t authFlags;
        bool clientKey;
        size_t keySize;
        const char* version;
        bool signature;
    };
    const Case cases[] = {
        {3, 0, false, 32, "1.2 RSA2048+AES256", false},
        {2, 0, false, 32, "1.2 RSA2048+AES256", false},
        {1, 0, false, 16, "1.2 RSA2048+AES128", false},
        {0, 0, false, 16, "1.2 RSA2048+AES128", false},
        {7, 0, false, 16, "1.2 RSA2048+AES128", false},
        {1, 0, true, 16, "1.2 RSA2048+AES128", false},  // key present, not asked for
        {1, 16, true, 16, "1.2 RSA2048+AES128", true},
        {3, 16, true, 32, "1.2 RSA2048+AES256", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("selector " + std::to_string(c.selector) + " flags " +
                     std::to_string(c.authFlags) + (c.clientKey ? " with" : " without") +
                     " client key");
        Link link(false);
        if (c.clientKey) link.dsm.clientAuthKey = keys().clientPrivate;
        sendOpening(link, c.selector, c.authFlags);

        EXPECT_EQ(link.dsm.secureHandshake(), "RFB 003.008\n");
        EXPECT_EQ(link.dsm.version, c.version);
        EXPECT_TRUE(link.dsm.isEncrypted);
        EXPECT_FALSE(link.dsm.recordLayer());

        Bytes sessionKey;
        ASSERT_EQ(keys().server.decrypt(link.server.readBytes(256), sessionKey, RSA_PKCS1_PADDING),
                  static_cast<int>(c.keySize));
        const Bytes params = link.server.readBytes(4);
        EXPECT_EQ(params, (Bytes{c.selector, 0, 0, static_cast<uint8_t>(c.clientKey ? 16 : 0)}));
        if (c.signature) {
            const Bytes signature = link.server.readBytes(256);
            const Bytes signedData = concat({keys().serverBlob, sessionKey});
            EXPECT_EQ(signedData.size(), 270 + c.keySize);
            std::string error;
            EXPECT_EQ(crypto::verifyData(keys().client.publicKey.get(), signedData, signature,
                                         error, "SHA1"),
                      1)
                << error;
        }

        // Both directions now run AES-OFB under the session key from a zero vector; a stray
        // handshake byte would shift the stream and garble these.
        link.serverCiphers(sessionKey);
        link.send({0x80, 0x00, 0x00, 0x01});
        EXPECT_EQ(link.dsm.readInt(), -2147483647);
        link.dsm.write(bytes("RFB 003.008\n"), -1, true);
        EXPECT_EQ(link.receive(12), bytes("RFB 003.008\n"));
    }
}

// The server's marker is answered with the viewer's, and both directions then run as records
// under the keys derived from the session key and the server's blob; any other value in that
// byte (the test above sends 0xA5) keeps the original layer.
TEST(TransportTest, HandshakeAnswersTheRecordOfferAndSwitchesToRecords) {
    for (uint8_t authFlags : {uint8_t{0}, uint8_t{16}}) {
        SCOPED_TRACE(static_cast<int>(authFlags));
        Link link(false);
        link.dsm.clientAuthKey = keys().clientPrivate;
        Bytes rc4Key = sha1(keys().serverBlob);
        rc4Key.resize(16);
        link.server.write(concat({keys().serverBlob,
                                  {3, rfb::kDsmRecordOffer, 0, authFlags},
                                  crypto::Rc4(rc4Key).encrypt(bytes("RFB 003.008\n"))}));

        EXPECT_EQ(link.dsm.secureHandshake(), "RFB 003.008\n");
        EXPECT_TRUE(link.dsm.recordLayer());
        Bytes sessionKey;
        ASSERT_EQ(keys().server.decrypt(link.server.readBytes(256), sessionKey, RSA_PKCS1_PADDING),
                  32);
        EXPECT_EQ(link.server.readBytes(4), (Bytes{3, rfb::kDsmRecordAnswer, 0, 16}));
        if (authFlags == 16) link.server.readBytes(256);  // the signature, as before

        link.serverRecords(rfb::deriveRecordKeys(sessionKey, keys().serverBlob));
        link.send({0x80, 0x00, 0x00, 0x01});
        EXPECT_EQ(link.dsm.readInt(), -2147483647);
        link.dsm.write(bytes("RFB 003.008\n"), -1, true);
        EXPECT_EQ(link.receive(12), bytes("RFB 003.008\n"));
    }
}

TEST(TransportTest, HandshakeRefusesMissingClientKeyAndBadServerKey) {
    struct Case {
        const char* name;
        Bytes clientAuthKey;
        uint8_t authFlags;
        Bytes blob;
        std::string message;
    };
    // The bad blob has the 270 bytes of a real one, so the parameters behind it stay at the same
    // place in the stream.
    const Case cases[] = {
        {"no client key", {}, 16, keys().serverBlob, "ClientAuth.pkey missing"},
        {"client key all zeros", Bytes(1190, 0), 16, keys().serverBlob, "ClientAuth.pkey missing"},
        {"server blob not a key", {}, 0, Bytes(270, 0x30), "Failed to create PRSA "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link(false);
        link.dsm.clientAuthKey = c.clientAuthKey;
        // Twelve bytes fill the place of the version message, giving the opening its full length.
        link.server.write(concat({c.blob, {1, 0, 0, c.authFlags}, Bytes(12, 0)}));
        const std::string message = thrownMessage([&] { link.dsm.secureHandshake(); });
        // Only the beginning is compared, since more detail may follow the fixed text; the full
        // message is printed on failure.
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        // A refused handshake must not leave the transport marked as encrypted.
        EXPECT_FALSE(link.dsm.isEncrypted);
    }
}

}  // namespace
