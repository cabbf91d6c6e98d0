// Writes the hand-made part of the seed corpora (fuzz/corpus/<target>/) with the code base's own
// encoders: scrambled broker replies, report payloads, clipboard and chat messages, handshakes
// of every security type, file-transfer conversations, a folder archive and DSM-framed streams.
// The recordings of a real server (x11vnc) are added by scripts/fuzz-seeds.sh.
//   fuzz_make_seeds CORPUS_FOLDER
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/broker/ReportTable.h"
#include "core/broker/Scrambler.h"
#include "core/transfer/FolderArchive.h"
#include "core/util/Clock.h"
#include "core/viewer/HeadlessClient.h"
#include "core/viewer/Recording.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Set by main before the first seed function runs; save and keyframeSeed put it in front of their
// paths.
std::string g_root;

// Creates the target's folder when needed and truncates, so a second run replaces a seed of the
// same name instead of appending to it.
void save(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(g_root + "/" + target);
    std::ofstream out(g_root + "/" + target + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Byte builder: a call appends to b and returns the same object, so a chain reads in the order of
// the bytes on the wire. A temporary W lives until the end of the full expression, which is why
// its b can be passed straight to save.
struct W {
    Bytes b;
    W& u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); return *this; }
    // High byte first, the network order of RFB: u16(0x1234) appends 12 34. The cast in u8 drops
    // the upper bits, so no mask is needed.
    W& u16(uint32_t v) { return u8(v >> 8).u8(v); }
    W& u32(uint32_t v) { return u16(v >> 16).u16(v); }
    // Low byte first, for the find-data records: u32le(0x10) appends 10 00 00 00.
    W& u16le(uint32_t v) { return u8(v).u8(v >> 8); }
    W& u32le(uint32_t v) { return u16le(v).u16le(v >> 16); }
    W& text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    W& bytes(const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    // The length counts bytes, zero bytes inside the text included, and no terminator is added.
    W& lenText(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).text(s); }
};

// n is the buffer's capacity going in and the compressed length coming out, so the buffer starts
// at zlib's worst-case bound and is cut to the real length afterwards.
Bytes deflated(const std::string& s) {
    uLongf n = compressBound(s.size());
    Bytes out(n);
    compress2(out.data(), &n, reinterpret_cast<const Bytes::value_type*>(s.data()), s.size(), 6);
    out.resize(n);
    return out;
}

std::string asText(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A ServerInit of 24 bytes plus the name: 64 by 48 pixels, a 16-byte pixel format (13 bytes from
// the branch, 3 of padding) and the name behind its length.
Bytes serverInit(const std::string& name, bool trueColour = true) {
    W w;
    w.u16(64).u16(48);
    if (trueColour) {
        w.u8(32).u8(24).u8(0).u8(1).u16(255).u16(255).u16(255).u8(16).u8(8).u8(0);
    } else {
        w.u8(8).u8(8).u8(0).u8(0).u16(0).u16(0).u16(0).u8(0).u8(0).u8(0);
    }
    w.u8(0).u8(0).u8(0).lenText(name);
    return w.b;
}

// After one leading byte a seed holds just the server's side of the dialogue, back to back; the
// client's answers take no room in the input.
void handshakeSeeds() {
    const Bytes challenge(16, 0x42);
    const std::string v38 = "RFB 003.008\n";
    save("handshake", "none-3.8", W().u8(0).text(v38).u8(1).u8(1).u32(0).bytes(serverInit("test desktop")).b);
    // In 3.3 the server dictates the security type as a 32-bit number instead of offering a list,
    // and type 1 goes on to ServerInit without a result word.
    save("handshake", "none-3.3", W().u8(0).text("RFB 003.003\n").u32(1).bytes(serverInit("user@host:1")).b);
    save("handshake", "vnc-3.7", W().u8(0).text("RFB 003.007\n").u8(2).u8(2).u8(1).bytes(challenge).u32(0).bytes(serverInit("WIN-PC", false)).b);
    // Result 1 is a failure, and 3.8 follows it with a reason text. In the next seed the list of
    // types is empty (count 0), which is a refusal with its reason.
    save("handshake", "vnc-failed-3.8", W().u8(0).text(v38).u8(1).u8(2).bytes(challenge).u32(1).lenText("Authentication failed").b);
    save("handshake", "refused", W().u8(0).text(v38).u8(0).lenText("Too many security failures").b);
    // After type 17 and the word 0xFFFFFFFF comes a second list, of the types 1 and 2; the 16-byte
    // challenge behind it belongs to type 2.
    save("handshake", "ultra-17", W().u8(0).text(v38).u8(1).u8(17).u32(0xFFFFFFFF).u8(2).u8(1).u8(2).bytes(challenge).u32(0).bytes(serverInit("ultra")).b);
    save("handshake", "ultra-17-twice", W().u8(0).text(v38).u8(1).u8(17).u32(0xFFFFFFFF).u8(1).u8(17).b);
    save("handshake", "prompt-104", W().u8(0).text(v38).u8(1).u8(104).lenText("Allow the supporter to connect?").u32(0).u8(1).u8(1).u32(0).bytes(serverInit("prompt")).b);
    // Type 16 describes itself in 16-byte capabilities: a 32-bit code, four characters of vendor
    // and eight of signature. A count precedes the tunnel list (1 entry) and the authentication
    // list (2 entries).
    W tight;
    tight.u8(0).text(v38).u8(2).u8(16).u8(1).u32(1).u32(1).text("TGHT").text("NOTUNNEL");
    tight.u32(2).u32(1).text("STDV").text("NOAUTH__").u32(2).text("STDV").text("VNCAUTH_").u32(0);
    // Behind ServerInit stand the counts of three more lists, 1, 1 and 2, and a padding word; the
    // four capabilities appended below must match them.
    tight.bytes(serverInit("tight")).u16(1).u16(1).u16(2).u16(0);
    tight.u32(150).text("TGHT").text("FTS_LSDT").u32(132).text("TGHT").text("FTC_LSRQ");
    tight.u32(7).text("TGHT").text("TIGHT___").u32(0xFFFFFF21).text("TGHT").text("NEWFBSIZ");
    save("handshake", "tight-16", tight.b);
    W mslogon;
    // The type 0xFFFFFFFA is -6 as a signed number. Three numbers follow, each as a zero high word
    // and a low word, then result 0.
    mslogon.u8(1).text("RFB 003.003\n").u32(0xFFFFFFFA);
    mslogon.u32(0).u32(5).u32(0).u32(2147483629).u32(0).u32(123456789);
    mslogon.u32(0).bytes(serverInit("mslogon"));
    save("handshake", "mslogon-3.3", mslogon.b);
    save("handshake", "repeater", W().u8(2).text("RFB 000.000\n").text(v38).u8(1).u8(1).u32(0).bytes(serverInit("via repeater")).b);
}

void clipboardSeeds() {
    save("clipboard", "latin1", W().u8(0).u8(0).u8(0).u8(0).lenText("caf\xe9 \\u20ac line\r\r\nnext").b);
    save("clipboard", "utf8-unix", W().u8(1).u8(0).u8(0).u8(0).lenText("caf\xc3\xa9 \xe2\x82\xac").b);
    W entries;
    // The length includes the closing zero byte: the 12 characters of the RTF text are announced
    // as 13.
    auto entry = [&](const std::string& s) { entries.u32(static_cast<uint32_t>(s.size() + 1)).text(s).u8(0); };
    entry("text from the partner\r\r\n");
    entry("{\\rtf1 bold}");
    entry("Version:0.9 <b>html</b>");
    const Bytes z = deflated(asText(entries.b));
    // Provide (0x10000000) with text, RTF and HTML formats (bits 0, 1, 2).
    W ext;
    // A negative length marks the extended form, and its absolute value counts the flags word too:
    // 60 compressed bytes are announced as -64.
    ext.u8(0).u8(0).u8(0).u8(0).u32(static_cast<uint32_t>(-static_cast<int32_t>(z.size() + 4))).u32(0x10000007).bytes(z);
    save("clipboard", "extended", ext.b);
    save("clipboard", "extended-caps", W().u8(0).u8(0).u8(0).u8(0).u32(static_cast<uint32_t>(-8)).u32(0x01000007).u32(1024).b);
}

// A message is three zero bytes and a 32-bit word, which is either a text length or one of
// 0xFFFFFFFF, 0xFFFFFFFE and 0xFFFFFFFD with no text behind it.
void chatSeeds() {
    W m;
    m.u8(3).text("user@host").u8(0);
    m.u8(0).u8(0).u8(0).u32(0xFFFFFFFF);
    m.u8(0).u8(0).u8(0).lenText("  hello \xc3\xa9 there \r\n");
    m.u8(0).u8(0).u8(0).u32(0xFFFFFFFE);
    m.u8(0).u8(0).u8(0).u32(0xFFFFFFFD);
    save("chat", "conversation", m.b);
    save("chat", "latin1-no-window", W().u8(0).text("WINPC").u8(0).u8(0).u8(0).u8(0).lenText("gr\xfc\xdf dich").b);
}

void brokerSeeds() {
    const std::string key = "4711";
    const std::string reply = "LUMORA_USER_CONNECT_REQ;OK;123456789;repeater.example:5500;";
    save("broker", "reply", W().u8(0).text(broker::scrambleText("E", key, reply, false, true)).b);
    save("broker", "reply-unicode", W().u8(0x10).text(broker::scrambleText("E", key, "GET_REPORT;NO;", true, true)).b);
    save("broker", "stored-key", W().u8(0x21).text(broker::scrambleText("E", "", "secret-key", false, false)).b);
    // Six column descriptions and two rows of six fields; five semicolons alone make a row in
    // which every field is empty.
    const std::string payload = broker::buildReportPayload(
        {"Partner;Partner;C;40", "Seconds;Seconds;I;0", "Rate;Rate;F;0", "Ok;Ok;B;0",
         "Note;Note;M;0", "Start_Time;Start;C;20"},
        {"PC-1;3600;1,5;1;first note;2026.12.14 10:00:00", ";;;;;"});
    save("broker", "report", W().u8(2).text(payload).b);
    save("broker", "version", W().u8(3).text("2.5\n2.14").b);
}

// One message 7 after its type byte.
W& ft(W& w, uint8_t content, uint16_t param) { return w.u8(content).u8(param & 0xFF).u8(param >> 8); }

// Eleven little-endian words and the name with its zero byte, so a.txt makes 44 + 6 = 50 bytes.
// Attribute 0x10 is a folder, 0x20 a file.
Bytes findData(const std::string& name, bool folder, uint32_t size) {
    W r;
    r.u32le(folder ? 0x10 : 0x20).u32le(0).u32le(0).u32le(0).u32le(0);
    r.u32le(0xD53E8000).u32le(0x01D9A1B2);  // last write, a Windows file time
    // The high half of the size comes before the low half and stays 0 here.
    r.u32le(0).u32le(size).u32le(0).u32le(0);
    r.text(name).u8(0);
    return r.b;
}

// After ft's three bytes come a 32-bit word, a 32-bit length and that many bytes. The first byte
// of a seed picks the request by (byte >> 1) % 3: 0 and 1 ask for nothing, 2 for a file, 4 for a
// folder.
void transferSeeds() {
    W listing;
    listing.u8(0);
    ft(listing, 14, 0).u32(0).u32(0);                         // permission granted
    // The explicit length 7 keeps the closing zero byte, which the constructor without a length
    // would drop.
    ft(listing, 2, 3).u32(0).lenText(std::string("C:lD:c\0", 7));  // drives
    ft(listing, 2, 1).u32(0).lenText(std::string("C:\\Data\\\0", 9));
    for (const auto& [name, folder, size] :
         {std::tuple<std::string, bool, uint32_t>{"..", true, 0}, {"photos", true, 0},
          {"report.txt", false, 1234}, {"caf\xc3\xa9.txt", false, 5}}) {
        const Bytes r = findData(name, folder, size);
        ft(listing, 2, 1).u32(0).u32(static_cast<uint32_t>(r.size())).bytes(r);
    }
    // Parameter 0 with no data ends the listing; the folder and its entries above used parameter
    // 1.
    ft(listing, 2, 0).u32(0).u32(0);
    ft(listing, 11, 4).u32(0).lenText(std::string("C:\\Data\\new\0", 12));
    ft(listing, 11, 8).u32(0xFFFFFFFF).lenText(std::string("C:\\a*C:\\b\0", 10));
    save("transfer", "listing", listing.b);

    W download;
    download.u8(2);  // a file was asked for
    // 11 is the length of the text before compression, while the chunk below announces its
    // compressed size and carries the word 1.
    ft(download, 4, 0).u32(11).lenText("C:\\Data\\report.txt,12/14/2026 10:00").u32(0);
    const Bytes z = deflated("hello world");
    ft(download, 5, 0).u32(1).u32(static_cast<uint32_t>(z.size())).bytes(z);
    ft(download, 6, 0).u32(0).u32(0);
    save("transfer", "download", download.b);

    W refused;
    refused.u8(1);
    ft(refused, 14, 0).u32(0xFFFFFFFF).u32(0);
    ft(refused, 4, 0).u32(0xFFFFFFFF).lenText("missing").u32(0);
    ft(refused, 9, 0).u32(0).lenText("upload.bin");
    ft(refused, 7, 0).u32(0).u32(0);
    save("transfer", "refusals", refused.b);

    // A folder download: the archive of a small folder, in one raw chunk.
    const std::string tmp = fs::temp_directory_path() / "lumora-seed-folder";
    // Files left by an interrupted run would otherwise end up in the archive.
    fs::remove_all(tmp);
    fs::create_directories(tmp + "/photos/sub");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // zipFolder reads it.
    std::ofstream(tmp + "/photos/a.txt") << "alpha";
    std::ofstream(tmp + "/photos/sub/b.txt") << "beta beta beta";
    transfer::zipFolder(tmp + "/photos", tmp + "/photos.zip", true);
    std::ifstream in(tmp + "/photos.zip", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const Bytes zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(tmp);
    save("zip", "folder.zip", zip);
    W folder;
    folder.u8(4);  // a folder was asked for
    ft(folder, 4, 0).u32(static_cast<uint32_t>(zip.size())).lenText("C:\\Data\\!UVNCDIR-photos.zip,12/14/2026 10:00").u32(0);
    ft(folder, 5, 0).u32(0).u32(static_cast<uint32_t>(zip.size())).bytes(zip);
    ft(folder, 6, 0).u32(0).u32(0);
    save("transfer", "folder", folder.b);
}

// Server messages for the stream and DSM targets: dsm doubles the type bytes and puts the
// payload length after the header of a rectangle that carries one.
Bytes messages(bool dsm) {
    W w;
    auto type = [&](uint8_t t) { w.u8(t); if (dsm) w.u8(t); };
    // The length appears only in DSM mode and only for rectangles marked as framed; CopyRect and
    // the two pseudo-rectangles go without it in both modes.
    auto rect = [&](uint16_t x, uint16_t y, uint16_t rw, uint16_t rh, int32_t enc, const Bytes& payload, bool framed) {
        w.u16(x).u16(y).u16(rw).u16(rh).u32(static_cast<uint32_t>(enc));
        if (dsm && framed) w.u32(static_cast<uint32_t>(payload.size()));
        w.bytes(payload);
    };
    type(0);
    // A padding byte and the number of rectangles, which must match the rect calls below.
    w.u8(0).u16(6);
    rect(0, 0, 2, 2, 0, Bytes(16, 0x80), true);                      // Raw, 32-bit
    rect(2, 0, 2, 2, 1, W().u16(0).u16(0).b, false);                 // CopyRect
    // One subrectangle: count, background, colour and four 16-bit numbers, 20 bytes in all.
    rect(0, 2, 4, 4, 2, W().u32(1).u32(0x00FF0000).u32(0x0000FF00).u16(1).u16(1).u16(2).u16(2).b, true);  // RRE
    rect(0, 0, 16, 16, 5, W().u8(2).u32(0x000000FF).b, true);        // Hextile, solid
    rect(1, 1, 2, 2, -232, {}, false);                               // pointer position
    rect(0, 0, 0, 0, -224, {}, false);                               // LastRect
    type(2);                                                         // Bell
    type(3);
    w.u8(0).u8(0).u8(0).lenText("clipboard");
    return w.b;
}

// The stream target makes the size from 1 + 15 % 128 = 16, and the model from 1 + byte % 6, so 0
// gives model 1 and 1 gives model 2.
void streamSeeds() {
    // Flags byte 3: bit 0 DSM framing.
    save("stream", "mixed", W().u8(15).u8(15).u8(0).u8(0).bytes(messages(false)).b);
    save("stream", "mixed-dsm", W().u8(15).u8(15).u8(0).u8(1).bytes(messages(true)).b);
    save("stream", "mixed-256", W().u8(15).u8(15).u8(1).u8(0).bytes(messages(false)).b);
    // Flag byte of the DSM target: bit 0 exchange from the input, bit 2 full colour, side above.
    save("dsm", "framed", W().u8(0x7C).bytes(messages(true)).b);
    save("dsm", "framed-256", W().u8(0x78).bytes(messages(true)).b);
    W streaming;
    // The type byte 80 is doubled as under DSM, but the messages after its three bytes are plain.
    streaming.u8(0x7C).u8(80).u8(80).u8(0).u8(0).u8(0).bytes(messages(false));
    save("dsm", "streaming", streaming.b);
}

// A recording with a keyframe block after each of its two updates: a 4x4 picture and no soft
// cursor (0x0), the form whose empty cursor once reached memcpy as a null pointer.
void keyframeSeed() {
    viewer::RecordingHeader header;
    header.width = 4;
    header.height = 4;
    header.colorModel = C24bit;
    const std::string path = g_root + "/recording/keyframes.lumrec";
    fs::create_directories(g_root + "/recording");
    // Each look at the clock is 10 ms later, so every block is due for a keyframe.
    struct Ticking : util::Clock {
        int64_t ms = 0;
        int64_t nowMs() override { return ms += 10; }
        double nowDateTime() override { return 46000; }
        void sleepMs(int64_t) override {}
    } clock;
    viewer::RecordingWriter writer(path, header, &clock);
    writer.setKeyframeSource(
        [&writer] {
            // Describes the picture at the writer's current stream position; the 16 pixels must
            // match the 4 by 4 size.
            viewer::ReplayState s;
            s.offset = writer.streamBytes();
            s.picture.width = 4;
            s.picture.height = 4;
            s.picture.pixels.assign(16, 0xFF204060u);
            return s;
        },
        0);
    for (int i = 0; i < 2; ++i) {
        W update;
        // One raw rectangle of 4 by 4 pixels at 4 bytes each is 64 bytes; the fill is 0x00 in the
        // first round and 0x30 in the second.
        update.u8(0).u8(0).u16(1).u16(0).u16(0).u16(4).u16(4).u32(0).bytes(Bytes(64, static_cast<uint8_t>(0x30 * i)));
        writer.received(update.b.data(), update.b.size());
        writer.messageComplete();
    }
    writer.finish();
}

}  // namespace

int main(int argc, char** argv) {
    // A wrong call ends with status 2 before anything is written.
    if (argc != 2) {
        std::fputs("usage: fuzz_make_seeds CORPUS_FOLDER\n", stderr);
        return 2;
    }
    g_root = argv[1];
    handshakeSeeds();
    clipboardSeeds();
    chatSeeds();
    brokerSeeds();
    transferSeeds();
    streamSeeds();
    keyframeSeed();
    return 0;
}
