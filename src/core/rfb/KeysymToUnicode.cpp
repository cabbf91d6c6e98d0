/*
 * Converts codes in both directions over one flat array of pairs, with two index vectors laid over
 * it, one sorted by keysym and one by Unicode value. A lookup first settles the ranges that need
 * no table, then binary-searches the matching vector through findFirst. Adding or removing a pair
 * has to change the array and both vectors together, because findFirst relies on each vector being
 * sorted and naming only live pairs.
 */
#include "core/rfb/KeysymToUnicode.h"

#include <algorithm>
#include <numeric>

#include "core/util/Errors.h"

namespace rfb {

namespace {

// Offsets inside a pair: pair i keeps its keysym at 2 * i and its Unicode value at 2 * i + 1, so
// pair 3 fills elements 6 and 7.
constexpr int kKeysymSlot = 0;
constexpr int kUcsSlot = 1;

bool isPrintableLatin1(int32_t code) {
    return (code >= 32 && code <= 126) || (code >= 160 && code <= 255);
}

}  // namespace

KeysymToUnicode::KeysymToUnicode(int32_t initialCapacity) {
    m_values.resize(2 * static_cast<size_t>(std::max(initialCapacity, 0)));
    for (const rfb::KeysymUcsPair& pair : rfb::keysymUcsPairs()) append(pair.keysym, pair.ucs);
    // Sorted once here; addPair and remove keep the orders up to date after that.
    for (auto [order, slot] : {std::pair{&m_byKeysym, kKeysymSlot}, {&m_byUcs, kUcsSlot}}) {
        order->resize(m_count);
        std::iota(order->begin(), order->end(), 0u);
        // The indexes start out ascending, so a stable sort leaves equal values in index order,
        // which findFirst needs to return the earliest pair.
        std::stable_sort(order->begin(), order->end(), [&, slot = slot](uint32_t a, uint32_t b) {
            return m_values[2 * a + slot] < m_values[2 * b + slot];
        });
    }
}

void KeysymToUnicode::addPair(int32_t keysym, int32_t ucs) {
    append(keysym, ucs);
    // The new index is the largest, so it goes after every pair with an equal value.
    const uint32_t index = static_cast<uint32_t>(m_count - 1);
    for (auto [order, slot] : {std::pair{&m_byKeysym, kKeysymSlot}, {&m_byUcs, kUcsSlot}}) {
        const int32_t value = m_values[2 * index + slot];
        auto at = std::upper_bound(
            order->begin(), order->end(), value,
            [&, slot = slot](int32_t v, uint32_t i) { return v < m_values[2 * i + slot]; });
        order->insert(at, index);
    }
}

void KeysymToUnicode::remove(int32_t index) {
    checkIndex(index);
    const uint32_t removed = static_cast<uint32_t>(index);
    for (std::vector<uint32_t>* order : {&m_byKeysym, &m_byUcs}) {
        order->erase(std::find(order->begin(), order->end(), removed));
        // Decrementing every later index keeps the tie order (index order) intact.
        for (uint32_t& i : *order) {
            // With pairs 0 to 4 and index 2 removed, entries 3 and 4 become 2 and 3, matching the
            // shift of the values below.
            if (i > removed) --i;
        }
    }
    // The ranges overlap, but a forward copy is correct here because the destination starts before
    // the source.
    std::copy(m_values.begin() + 2 * (index + 1), m_values.begin() + 2 * m_count,
              m_values.begin() + 2 * index);
    --m_count;
}

int32_t KeysymToUnicode::getKeysym(int32_t index) const {
    checkIndex(index);
    return m_values[2 * index];
}

int32_t KeysymToUnicode::getUcs(int32_t index) const {
    checkIndex(index);
    return m_values[2 * index + 1];
}

int32_t KeysymToUnicode::unicodeToKeysym(int32_t code, bool desktopUnix) const {
    if (isPrintableLatin1(code) || !desktopUnix) return code;
    // A pair whose keysym is the code itself (EuroSign 0x20AC) wins over older ones: X keymaps
    // know only that one, and the character of 0x13A4 never arrives.
    const int32_t own = findFirst(m_byKeysym, kKeysymSlot, code);
    if (own >= 0 && m_values[2 * own + 1] == code) return code;
    const int32_t index = findFirst(m_byUcs, kUcsSlot, code);
    return index < 0 ? code : m_values[2 * index];
}

int32_t KeysymToUnicode::keysymToUnicode(int32_t code) const {
    if (isPrintableLatin1(code)) return code;
    // For example, 0x10020AC gives 0x20AC without a table lookup.
    if (code >= 0x1000000 && code <= 0x1FFFFFF) return code & 0xFFFFFF;
    const int32_t index = findFirst(m_byKeysym, kKeysymSlot, code);
    return index < 0 ? code : m_values[2 * index + 1];
}

void KeysymToUnicode::append(int32_t keysym, int32_t ucs) {
    if (2 * static_cast<size_t>(m_count) == m_values.size()) {
        // The lower bound of 2 matters for an empty array, since doubling 0 would make no room.
        m_values.resize(std::max<size_t>(2 * m_values.size(), 2));
    }
    m_values[2 * m_count] = keysym;
    m_values[2 * m_count + 1] = ucs;
    ++m_count;
}

void KeysymToUnicode::checkIndex(int32_t index) const {
    if (index < 0 || index >= m_count) throw util::Error("IndexOutOfBoundsException");
}

int32_t KeysymToUnicode::findFirst(const std::vector<uint32_t>& order, int slot,
                                   int32_t value) const {
    // The search stops at the first entry not below value; on a miss that is a larger entry or the
    // end, so both are checked before the index is used.
    auto at = std::lower_bound(order.begin(), order.end(), value,
                               [&](uint32_t i, int32_t v) { return m_values[2 * i + slot] < v; });
    if (at == order.end() || m_values[2 * *at + slot] != value) return -1;
    return static_cast<int32_t>(*at);
}

}  // namespace rfb
