// Recordings: time-stamped blocks of whole messages, a file cut anywhere still reads up to its
// last whole block, first-version files read as one block at time 0, and hostile block
// headers neither crash nor reach beyond the file.
#include "core/viewer/Recording.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using testing_support::FakeClock;
using testing_support::TempDir;

// Sample fields the first test compares after reading the file back. The version is left unset
// here; a file made from this header reads back as version 3.
viewer::RecordingHeader header() {
    viewer::RecordingHeader h;
    h.width = 640;
    h.height = 480;
    h.desktopName = "anna@ws:0";
    h.partnerId = "123456789";
    h.startUnixMs = 1765700000000;
    return h;
}

// Only hands over bytes. They become a block when messageComplete() is called, so several feeds
// can make up one message.
void feed(viewer::RecordingWriter& w, const std::string& bytes) {
    w.received(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The two stream() calls must yield iterators into the same container, so this relies on stream()
// returning a reference.
std::string streamText(const viewer::RecordingReader& r) {
    return std::string(r.stream().begin(), r.stream().end());
}

TEST(RecordingTest, BlocksCarryTheirTimesAndTheHeaderItsFields) {
    TempDir dir;
    const std::string path = (dir.path() / "s.rec").string();
    FakeClock clock;
    {
        viewer::RecordingWriter w(path, header(), &clock);
        feed(w, "ab");
        feed(w, "c");
        // The bytes arrived at time 0 and the message completes at 40: the block is stamped on
        // completion, not on arrival.
        clock.advance(40);
        w.messageComplete();
        w.messageComplete();  // nothing new: no empty block
        clock.advance(1000);
        feed(w, "de");
        w.messageComplete();
        feed(w, "incomplete");  // never completed: dropped
        w.finish();
        // "abc" and "de" make 5; the 10 bytes of the message that was never completed are not
        // counted.
        EXPECT_EQ(w.streamBytes(), 5u);
    }
    viewer::RecordingReader r(path);
    EXPECT_EQ(r.header().version, 3);
    EXPECT_EQ(r.header().width, 640);
    EXPECT_EQ(r.header().desktopName, "anna@ws:0");
    EXPECT_EQ(r.header().partnerId, "123456789");
    EXPECT_EQ(r.header().startUnixMs, 1765700000000);
    EXPECT_EQ(streamText(r), "abcde");
    ASSERT_EQ(r.blocks().size(), 2u);
    EXPECT_EQ(r.blocks()[0].offset, 0u);
    EXPECT_EQ(r.blocks()[0].timeMs, 40u);
    // Offsets count message bytes in the joined stream, so the second block starts right after
    // "abc" and its header in the file adds nothing.
    EXPECT_EQ(r.blocks()[1].offset, 3u);
    EXPECT_EQ(r.blocks()[1].timeMs, 1040u);
    EXPECT_EQ(r.durationMs(), 1040u);
}

TEST(RecordingTest, AFileCutAnywhereReadsUpToItsLastWholeBlock) {
    TempDir dir;
    const std::string path = (dir.path() / "s.rec").string();
    FakeClock clock;
    {
        // Without a finish() call, the end of this scope has to leave all three blocks on disk
        // before the file is read back.
        viewer::RecordingWriter w(path, header(), &clock);
        for (const char* message : {"first", "second", "third"}) {
            feed(w, message);
            clock.advance(100);
            w.messageComplete();
        }
    }
    const std::string whole = testing_support::readFile(path);
    // "third" takes 5 bytes and its block header 8: four for the time, four for the length.
    const size_t third = whole.size() - 5 - 8;  // the third block's header
    // The cuts in order: none, one byte short of the last payload, inside the third header, and
    // exactly at the end of the second block.
    for (size_t cut : {whole.size(), whole.size() - 1, third + 3, third}) {
        SCOPED_TRACE(cut);
        testing_support::writeFile(path, whole.substr(0, cut));
        viewer::RecordingReader r(path);
        EXPECT_EQ(streamText(r), cut == whole.size() ? "firstsecondthird" : "firstsecond");
    }
    // A header cut short is no recording at all.
    testing_support::writeFile(path, whole.substr(0, 20));
    EXPECT_NE(testing_support::thrownMessage([&] { viewer::RecordingReader r(path); })
                  .find("recording is truncated"),
              std::string::npos);
}

TEST(RecordingTest, FirstVersionFilesReadAsOneBlockAtTimeZero) {
    // After the eight-character mark come big-endian width 4 and height 2.
    std::vector<uint8_t> file = {'L', 'U', 'M', 'R', 'E', 'C', '0', '1', 0, 4, 0, 2, 1, 0};
    file.resize(file.size() + 16, 0);
    const std::vector<uint8_t> tail = {0, 0, 0, 1, 'x',                    // desktop name "x"
                                       0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};  // stream
    file.insert(file.end(), tail.begin(), tail.end());
    viewer::RecordingReader r(file, "old.rec");
    EXPECT_EQ(r.header().version, 1);
    EXPECT_EQ(r.header().desktopName, "x");
    EXPECT_EQ(streamText(r), "abc");
    ASSERT_EQ(r.blocks().size(), 1u);
    EXPECT_EQ(r.durationMs(), 0u);
}

TEST(RecordingTest, HostileBlockHeadersStopTheReadingWithoutHarm) {
    TempDir dir;
    const std::string path = (dir.path() / "s.rec").string();
    FakeClock clock;
    {
        viewer::RecordingWriter w(path, header(), &clock);
        clock.advance(500);
        feed(w, "ok");
        w.messageComplete();
    }
    // The explicit length 10 keeps the zero bytes, which would otherwise end the literal. The
    // payload letters are not hex digits, so each escape stops before them.
    std::string file = testing_support::readFile(path);
    // A block whose time goes back, then one announcing 4 GiB.
    file += std::string("\x00\x00\x00\x01\x00\x00\x00\x02xy", 10);
    // Time 0x1000 is 4096 ms, later than the blocks before it, so it is the length that stops the
    // reading here: only "zz" follows.
    file += std::string("\x00\x00\x10\x00\xFF\xFF\xFF\xFFzz", 10);
    testing_support::writeFile(path, file);
    viewer::RecordingReader r(path);
    EXPECT_EQ(streamText(r), "okxy");
    ASSERT_EQ(r.blocks().size(), 2u);
    // The file says 1 ms after a block at 500 ms. The reader keeps the data but lifts the time to
    // 500, so block times do not run backwards.
    EXPECT_EQ(r.blocks()[1].timeMs, 500u);
}

}  // namespace
