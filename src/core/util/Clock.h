// Time source for rules that depend on elapsed time (polls, time-outs, one-day limit).
// Injected so that tests run these rules on a fake clock instead of sleeping.
#pragma once

#include <cstdint>

namespace util {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on a monotonic scale; only differences are meaningful.
    virtual int64_t nowMs() = 0;
    // Microseconds on the same kind of scale, for short spans (decode and paint times). A clock
    // without a finer source answers its milliseconds times 1000.
    virtual int64_t nowUs() { return nowMs() * 1000; }
    // Local wall time as days since 1899-12-30 with the time of day as the fraction.
    virtual double nowDateTime() = 0;
    virtual void sleepMs(int64_t ms) = 0;
};

// The real clocks: steady for nowMs, the system's local time for nowDateTime. Thread-safe.
class SystemClock : public Clock {
public:
    int64_t nowMs() override;
    int64_t nowUs() override;
    double nowDateTime() override;
    void sleepMs(int64_t ms) override;
};

}  // namespace util
