#include "AddressLimits.h"

#include <algorithm>
#include <iterator>

namespace servers {

void AddressLimits::update(LimitSettings settings) {
    std::scoped_lock guard(m_lock);
    m_settings = settings;
}

LimitSettings AddressLimits::settings() const {
    std::scoped_lock guard(m_lock);
    return m_settings;
}

AddressLimits::Admission AddressLimits::admit(const std::string& address) {
    std::scoped_lock guard(m_lock);
    if (m_total >= m_settings.connections) return Admission::TooMany;
    int& open = m_open[address];
    if (open >= m_settings.connectionsPerAddress) {
        if (open == 0) m_open.erase(address);
        return Admission::TooManyFromAddress;
    }
    ++open;
    ++m_total;
    return Admission::Admitted;
}

void AddressLimits::release(const std::string& address) {
    std::scoped_lock guard(m_lock);
    auto it = m_open.find(address);
    if (it == m_open.end()) return;
    --m_total;
    if (--it->second <= 0) m_open.erase(it);
    // The bucket stays: reconnecting must not refill it. Buckets of addresses without a
    // connection are dropped once they would be full again anyway.
    if (m_buckets.size() > 4096) {
        const Clock::time_point now = Clock::now();
        for (auto b = m_buckets.begin(); b != m_buckets.end();) {
            // An empty bucket is full again after two seconds (its burst is twice the rate).
            const bool full = now - b->second.last >= std::chrono::seconds(2);
            b = full && m_open.count(b->first) == 0 ? m_buckets.erase(b) : std::next(b);
        }
    }
}

int AddressLimits::connectionsFrom(const std::string& address) const {
    std::scoped_lock guard(m_lock);
    auto it = m_open.find(address);
    return it == m_open.end() ? 0 : it->second;
}

bool AddressLimits::take(Bucket& b, double rate, Clock::time_point now) {
    const double burst = std::max(1.0, 2 * rate);
    if (b.tokens < 0) {
        b.tokens = burst;
    } else {
        const double elapsed = std::chrono::duration<double>(now - b.last).count();
        b.tokens = std::min(burst, b.tokens + elapsed * rate);
    }
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

bool AddressLimits::takeLine(const std::string& address) {
    std::scoped_lock guard(m_lock);
    const Clock::time_point now = Clock::now();
    Bucket& mine = m_buckets[address];
    // Check both before taking: a refused line costs no token of the overall bucket.
    Bucket mineCopy = mine, overallCopy = m_overall;
    if (!take(mineCopy, m_settings.linesPerSecondPerAddress, now)) {
        mine = mineCopy;
        return false;
    }
    if (!take(overallCopy, m_settings.linesPerSecond, now)) {
        mineCopy.tokens += 1;  // not spent: the line is refused
        mine = mineCopy;
        return false;
    }
    mine = mineCopy;
    m_overall = overallCopy;
    return true;
}

}  // namespace servers
