// Conversion between X keysyms (the key codes of RFB KeyEvent messages) and Unicode code
// points, over the X keysym-to-Unicode correspondence (758 pairs, data/keysym2ucs.tsv).
// One instance belongs to each Connection and converts every typed character before it is sent.
// Lookups change nothing and may run on several threads; addPair and remove must not run
// alongside anything else.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rfb {

struct KeysymUcsPair {
    int32_t keysym;
    int32_t ucs;
};

// The built-in pairs in ascending keysym order (generated into KeysymToUnicodeTable.cpp).
std::span<const KeysymUcsPair> keysymUcsPairs();

class KeysymToUnicode {
public:
    // Room for initialCapacity pairs (a negative value counts as 0), then the built-in pairs.
    explicit KeysymToUnicode(int32_t initialCapacity);

    // Appends a pair; a full array doubles its length.
    void addPair(int32_t keysym, int32_t ucs);
    // Removes the pair at index; later pairs move up. Throws "IndexOutOfBoundsException" for
    // an index outside 0 … size() − 1 (getKeysym and getUcs too).
    void remove(int32_t index);
    int32_t size() const { return m_count; }
    int32_t getKeysym(int32_t index) const;
    int32_t getUcs(int32_t index) const;

    // Printable Latin-1 (32…126, 160…255) and, when desktopUnix is false, every code pass
    // through unchanged. Otherwise code when a pair holds code as both keysym and Unicode
    // value (the euro sign), else the keysym of the first pair holding code (the lower keysym
    // for the Unicode m_values that occur twice); code itself when no pair holds it.
    int32_t unicodeToKeysym(int32_t code, bool desktopUnix) const;
    // Printable Latin-1 passes through; 0x1000000…0x1FFFFFF (Unicode keysyms) gives
    // code & 0xFFFFFF; else the Unicode value of the first pair with this keysym, or code.
    int32_t keysymToUnicode(int32_t code) const;

private:
    // Stores a pair at the end, doubling the array when it is full; leaves the orders alone.
    void append(int32_t keysym, int32_t ucs);
    void checkIndex(int32_t index) const;
    int32_t findFirst(const std::vector<uint32_t>& order, int slot, int32_t value) const;

    // Pairs one after the other (keysym, ucs); its length is twice the capacity.
    std::vector<int32_t> m_values;
    int32_t m_count = 0;
    // Pair indexes ordered by keysym (m_byKeysym) and by Unicode value (m_byUcs), ties by
    // index, so a binary search finds the first pair in array order. Kept up to date by
    // addPair and remove.
    std::vector<uint32_t> m_byKeysym;
    std::vector<uint32_t> m_byUcs;
};

}  // namespace rfb
