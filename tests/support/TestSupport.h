// Small helpers shared by the tests: exception text capture, hex conversion, byte strings,
// temporary folders, a fake clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/Clock.h"

namespace testing_support {

// Runs fn and returns what() of the exception it throws; "<no exception>" when none.
std::string thrownMessage(const std::function<void()>& fn);

// Bytes from hex digits, two a byte, either case; a trailing odd digit is ignored.
std::vector<uint8_t> fromHex(const std::string& hex);
// Lower-case hex digits, two a byte.
std::string toHex(const std::vector<uint8_t>& bytes);

// Byte strings for building wire messages: the parts joined in order, and big-endian values.
std::vector<uint8_t> cat(const std::vector<std::vector<uint8_t>>& parts);
std::vector<uint8_t> be16(uint32_t v);
std::vector<uint8_t> be32(uint32_t v);

// A fresh private folder under the system temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    // The folder as text with a trailing "/", the form the program keeps folders in.
    std::string str() const { return m_path.string() + "/"; }

private:
    std::filesystem::path m_path;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

// Clock under test control. Sleeping advances it. Thread-safe.
class FakeClock : public util::Clock {
public:
    explicit FakeClock(double startDateTime = 46000.5) : m_dateTime(startDateTime) {}
    int64_t nowMs() override;
    double nowDateTime() override;
    void sleepMs(int64_t ms) override { advance(ms); }
    void advance(int64_t ms);

private:
    std::mutex m_lock;
    int64_t m_ms = 1'000'000;
    double m_dateTime;
};

}  // namespace testing_support
