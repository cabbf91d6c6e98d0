// Limits per source address and overall for a server: open connections, lines per second as a
// token bucket (a burst of twice the rate), and wrong connection IDs answered within a window,
// each one answered later than the one before. A flood from one address uses up its own
// bucket and its own wrong-ID count only, so others keep theirs. Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace servers {

struct LimitSettings {
    int connectionsPerAddress = 64;
    int connections = 64;            // overall
    double linesPerSecondPerAddress = 50;
    double linesPerSecond = 2000;    // overall
    // Wrong IDs (unknown to the records, or spent) answered within wrongIdWindowSeconds: past
    // the bound for one address, or overall, a request naming an ID is refused unread. 0: no
    // bound.
    int wrongIdsPerAddress = 0;
    int wrongIds = 0;
    int wrongIdWindowSeconds = 600;
    // The n-th wrong answer to one address within the window waits wrongIdDelayMs * 2^(n-1),
    // at most wrongIdMaxDelayMs. 0: answered at once.
    int wrongIdDelayMs = 0;
    int wrongIdMaxDelayMs = 8000;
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

    enum class WrongIds { Allowed, TooManyFromAddress, TooMany };
    // Whether a request naming an ID may be looked up at all.
    WrongIds checkWrongIds(const std::string& address);
    // Counts a wrong-ID answer to address; returns how long that answer is to wait.
    std::chrono::milliseconds addWrongId(const std::string& address);

private:
    using Clock = std::chrono::steady_clock;
    // Drops the times older than the window from the front of times.
    void forgetOld(std::deque<Clock::time_point>& times, Clock::time_point now) const;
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
    // The times of the wrong-ID answers within the window, oldest first; an address without
    // one is dropped. Each list holds no more entries than its bound needs.
    std::map<std::string, std::deque<Clock::time_point>> m_wrongIds;
    std::deque<Clock::time_point> m_wrongIdsOverall;
};

}  // namespace servers
