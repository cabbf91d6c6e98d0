/*
 * Answers elapsed-time queries from the steady clock, which changes of the system time do not
 * move, and wall time from the system clock as fractional local days.
 */
#include "core/util/Clock.h"

#include <chrono>
#include <ctime>
#include <thread>

namespace util {

int64_t SystemClock::nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t SystemClock::nowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::nowDateTime() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Example: 43'200'000 ms after the epoch at UTC+1 becomes 46'800'000 local ms, giving about
    // 25569.5417, which is 13:00.
    const int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(ms / 1000);
    tm local{};
    localtime_r(&secs, &local);
    // Unix epoch is day 25569 of the 1899-12-30 scale; tm_gmtoff shifts UTC to local time.
    const double localMs = static_cast<double>(ms) + static_cast<double>(local.tm_gmtoff) * 1000.0;
    return 25569.0 + localMs / 86'400'000.0;
}

void SystemClock::sleepMs(int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace util
