// Limits per source address and overall for a server: open connections, and lines per second
// as a token bucket (a burst of twice the rate). A flood from one address uses up its own
// bucket only, so others keep theirs. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace servers {

struct LimitSettings {
    int connectionsPerAddress = 64;
    int connections = 64;            // overall
    double linesPerSecondPerAddress = 50;
    double linesPerSecond = 2000;    // overall
};

class AddressLimits {
public:
    explicit AddressLimits(LimitSettings settings) : m_settings(settings) {}
    void update(LimitSettings settings);
    LimitSettings settings() const;

    enum class Admission { Admitted, TooManyFromAddress, TooMany };
    // Counts a new connection from address when the limits allow it; release() undoes it.
    Admission admit(const std::string& address);
    void release(const std::string& address);
    // Takes one line's token from the address's bucket and the overall one; false when either
    // is empty (the line is refused).
    bool takeLine(const std::string& address);
    int connectionsFrom(const std::string& address) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Bucket {
        double tokens = -1;  // -1: not yet filled
        Clock::time_point last{};
    };
    static bool take(Bucket& b, double rate, Clock::time_point now);

    mutable std::mutex m_lock;
    LimitSettings m_settings;
    std::map<std::string, int> m_open;
    int m_total = 0;
    std::map<std::string, Bucket> m_buckets;
    Bucket m_overall;
};

}  // namespace servers
