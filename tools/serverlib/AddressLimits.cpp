#include "AddressLimits.h"

#include <algorithm>
#include <iterator>

namespace servers {

namespace {

// Addresses whose wrong-ID times are kept at most; past it the one answered longest ago goes.
constexpr size_t kMaxWrongIdAddresses = 4096;
// Times kept per address when it has no bound: enough for the longest wait.
constexpr size_t kUnboundedWrongIdTimes = 32;

}  // namespace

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

void AddressLimits::forgetOld(std::deque<Clock::time_point>& times, Clock::time_point now) const {
    const auto window = std::chrono::seconds(m_settings.wrongIdWindowSeconds);
    while (!times.empty() && now - times.front() >= window) times.pop_front();
}

AddressLimits::WrongIds AddressLimits::checkWrongIds(const std::string& address) {
    std::scoped_lock guard(m_lock);
    const Clock::time_point now = Clock::now();
    if (m_settings.wrongIds > 0) {
        forgetOld(m_wrongIdsOverall, now);
        if (m_wrongIdsOverall.size() >= static_cast<size_t>(m_settings.wrongIds))
            return WrongIds::TooMany;
    }
    if (m_settings.wrongIdsPerAddress <= 0) return WrongIds::Allowed;
    auto it = m_wrongIds.find(address);
    if (it == m_wrongIds.end()) return WrongIds::Allowed;
    forgetOld(it->second, now);
    if (it->second.empty()) {
        m_wrongIds.erase(it);
        return WrongIds::Allowed;
    }
    return it->second.size() >= static_cast<size_t>(m_settings.wrongIdsPerAddress)
               ? WrongIds::TooManyFromAddress
               : WrongIds::Allowed;
}

std::chrono::milliseconds AddressLimits::addWrongId(const std::string& address) {
    std::scoped_lock guard(m_lock);
    const Clock::time_point now = Clock::now();
    if (m_settings.wrongIds > 0) {
        forgetOld(m_wrongIdsOverall, now);
        m_wrongIdsOverall.push_back(now);
        while (m_wrongIdsOverall.size() > static_cast<size_t>(m_settings.wrongIds))
            m_wrongIdsOverall.pop_front();
    }
    if (m_wrongIds.size() >= kMaxWrongIdAddresses && m_wrongIds.count(address) == 0) {
        // Forget the addresses whose window has passed, and if that is not enough the one
        // answered longest ago: the table stays bounded whatever the number of addresses.
        for (auto it = m_wrongIds.begin(); it != m_wrongIds.end();) {
            forgetOld(it->second, now);
            it = it->second.empty() ? m_wrongIds.erase(it) : std::next(it);
        }
        if (m_wrongIds.size() >= kMaxWrongIdAddresses)
            m_wrongIds.erase(std::min_element(
                m_wrongIds.begin(), m_wrongIds.end(),
                [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); }));
    }
    std::deque<Clock::time_point>& times = m_wrongIds[address];
    forgetOld(times, now);
    times.push_back(now);
    const size_t keep = m_settings.wrongIdsPerAddress > 0
                            ? static_cast<size_t>(m_settings.wrongIdsPerAddress)
                            : kUnboundedWrongIdTimes;
    while (times.size() > keep) times.pop_front();
    if (m_settings.wrongIdDelayMs <= 0) return std::chrono::milliseconds(0);
    // The n-th wrong answer waits delay * 2^(n-1), up to the longest wait.
    int64_t wait = m_settings.wrongIdDelayMs;
    for (size_t n = 1; n < times.size() && wait < m_settings.wrongIdMaxDelayMs; ++n) wait *= 2;
    return std::chrono::milliseconds(std::min<int64_t>(wait, m_settings.wrongIdMaxDelayMs));
}

}  // namespace servers
