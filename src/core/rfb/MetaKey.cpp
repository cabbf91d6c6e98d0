/*
 * Holds a fixed table of named keys and mouse buttons and describes a chosen one, with its
 * modifiers, as text. MetaKeyTables fills its list first, then the dictionaries that point into
 * it, then the predefined combinations taken from those dictionaries. A MetaKeyCombination stores
 * numbers and a mouse-or-key mark, not a pointer to an entry. Its setters mark the description
 * stale, and getKeyDesc rebuilds it by looking the number up in the shared table from metaKeys.
 */
#include "core/rfb/MetaKey.h"

#include <cstdio>
#include <utility>

#include "core/util/Errors.h"

namespace rfb {

MetaKey::MetaKey(int32_t buttons, std::string keyName)
    : mouseButtons(buttons), name(std::move(keyName)), isMouse(true) {}

MetaKey::MetaKey(std::string keyName, int32_t sym, int32_t event)
    : keySym(sym), keyEvent(event), name(std::move(keyName)), isKeyEvent(true) {}

// isKeyEvent stays false, which keeps the default keyEvent of 0 out of the key code dictionary;
// there the second such entry would count as a duplicate.
MetaKey::MetaKey(std::string keyName, int32_t sym) : keySym(sym), name(std::move(keyName)) {}

// Only the value in force is carried over, and text stored with setKeyDesc is not, whereas the
// defaulted assignment copies every field. The stale mark starts true because the setters return
// early when the copied values equal the defaults.
MetaKeyCombination::MetaKeyCombination(const MetaKeyCombination& toCopy)
    : m_regenerateDescription(true) {
    if (toCopy.m_mouseClick) {
        setMouseButtons(toCopy.m_mouseButtons);
    } else {
        setKeySym(toCopy.m_keySym);
    }
    setMetaFlags(toCopy.m_metaFlags);
}

MetaKeyCombination::MetaKeyCombination(int64_t /*listId*/, int32_t metaFlags, const MetaKey& base) {
    setKeyBase(base);
    setMetaFlags(metaFlags);
}

void MetaKeyCombination::setKeySym(int32_t k) {
    // Kind and value must both match: a click bean may still hold k from earlier and has to switch
    // back to being a key.
    if (!m_mouseClick && k == m_keySym) return;
    m_mouseClick = false;
    m_keySym = k;
    m_regenerateDescription = true;
}

void MetaKeyCombination::setMouseButtons(int32_t m) {
    if (m_mouseClick && m == m_mouseButtons) return;
    m_mouseClick = true;
    m_mouseButtons = m;
    m_regenerateDescription = true;
}

void MetaKeyCombination::setMetaFlags(int32_t f) {
    // Unchanged flags keep the current description, including text stored with setKeyDesc.
    if (f == m_metaFlags) return;
    m_metaFlags = f;
    m_regenerateDescription = true;
}

void MetaKeyCombination::setKeyBase(const MetaKey& base) {
    if (base.isMouse) {
        setMouseButtons(base.mouseButtons);
    } else {
        setKeySym(base.keySym);
    }
}

std::string MetaKeyCombination::getKeyDesc() {
    if (m_regenerateDescription) {
        // The order here is the order in the text. Flags 20 are 4 + 16 and give "Ctrl-AltL"; a bit
        // without an entry adds nothing.
        static constexpr std::pair<int32_t, const char*> kModifiers[] = {
            {1, "Shift"}, {4, "Ctrl"}, {16, "AltL"}, {32, "AltR"}, {0x10000, "Super"}};
        std::string desc;
        for (const auto& [bit, name] : kModifiers) {
            if ((m_metaFlags & bit) == 0) continue;
            if (!desc.empty()) desc += '-';
            desc += name;
        }
        if (!desc.empty()) desc += ' ';
        const rfb::MetaKeyTables& tables = rfb::metaKeys();
        // The same number can be a button mask or a keysym, so the mark picks the dictionary.
        const MetaKey* base = m_mouseClick ? tables.findByMouseButtons(m_mouseButtons)
                                           : tables.findByKeySym(m_keySym);
        if (base != nullptr) {
            desc += base->name;
        } else {
            // "0x", up to eight digits and the terminator take 11 bytes at most.
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%X",
                          static_cast<uint32_t>(m_mouseClick ? m_mouseButtons : m_keySym));
            desc += hex;
        }
        // Also clears the stale mark, so the next call returns the stored text.
        setKeyDesc(desc);
    }
    return m_keyDescription;
}

void MetaKeyCombination::setKeyDesc(const std::string& text) {
    m_keyDescription = text;
    m_regenerateDescription = false;
}

MetaKeyTables::MetaKeyTables() {
    // The argument types pick the constructor: a number first makes a mouse entry, a name with two
    // numbers a key with a key code, a name with one number a key without.
    m_list = {
        {"Hangul", 0xFF31},
        {"Hangul_Start", 0xFF32},
        {"Hangul_End", 0xFF33},
        {"Hangul_Hanja", 0xFF34},
        {"Kana_Shift", 0xFF2E},
        {"Alt_Left", 0xFFE9},
        {"Alt_Right", 0xFFEA},
        {1, "Mouse Left"},
        {2, "Mouse Middle"},
        {4, "Mouse Right"},
        {16, "Mouse Scroll Down"},
        {8, "Mouse Scroll Up"},
        {"Home", 0xFF50, 36},
        {"Arrow_Left", 0xFF51, 37},
        {"Arrow_Up", 0xFF52, 38},
        {"Arrow_Right", 0xFF53, 39},
        {"Arrow_Down", 0xFF54, 40},
        {"Page_Up", 0xFF55, 33},
        {"Page_Down", 0xFF56, 34},
        {"End", 0xFF57, 35},
        {"Insert", 0xFF63, 45},
        {"Delete", 0xFFFF, 46},
        {"Num_Lock", 0xFF7F, 144},
        {"Break", 0xFF6B, 19},
        {"Scroll_Lock", 0xFF14, 145},
        {"Print_Scrn", 0xFF15, 44},
        {"Escape", 0xFF1B, 27},
        {"Enter", 0xFF0D, 13},
        {"Tab", 0xFF09, 9},
        {"BackSpace", 0xFF08, 8},
        {"Caps_Lock", 0xFFE5, 20},
        {"Space", 0x20, 32},
        {"/", 0xFFAF, 191},
        {"*", 0xFFAA, 106},
        {"-", 0xFFAD, 189},
        {"+", 0xFFAB, 107},
        {"=", 0x3D, 187},
        {"[", 0x5B, 219},
        {"]", 0x5D, 221},
        {"\\", 0x5C, 220},
        {";", 0x3B, 186},
        {"'", 0x27, 222},
        {",", 0x2C, 188},
        {".", 0x2E, 190},
        {"`", 0x60, 192},
        {"@", 0x40},
    };
    // Letters send the lower-case keysym under the capital's name and key code.
    for (int32_t i = 0; i < 26; ++i) {
        m_list.emplace_back(std::string(1, static_cast<char>('A' + i)), 0x61 + i, 65 + i);
    }
    for (int32_t i = 0; i < 10; ++i) {
        // For digits the keysym and the key code are the same number: 0x30 is 48.
        m_list.emplace_back(std::string(1, static_cast<char>('0' + i)), 0x30 + i, 48 + i);
    }
    for (int32_t i = 0; i < 12; ++i) {
        // "F1" gets 0xFFBE and 112, "F12" gets 0xFFC9 and 123.
        m_list.emplace_back("F" + std::to_string(i + 1), 0xFFBE + i, 112 + i);
    }

    m_names.reserve(m_list.size());
    // The dictionaries keep the addresses of entries, so this must come after the last
    // emplace_back: a growing vector would move them.
    for (const MetaKey& entry : m_list) {
        m_names.push_back(entry.name);
        auto add = [&entry](Dictionary& dictionary, int32_t key) {
            // emplace does not replace an existing entry, so a repeated value would otherwise
            // leave the later key out of the look-up unnoticed.
            if (!dictionary.emplace(key, &entry).second) {
                throw util::Error("Duplicate meta key: " + entry.name);
            }
        };
        if (entry.isKeyEvent) add(m_byKeyEvent, entry.keyEvent);
        if (entry.isMouse) {
            add(m_byMouseButtons, entry.mouseButtons);
        } else {
            add(m_byKeySym, entry.keySym);
        }
    }

    // Key code 46 is the Delete entry; at throws if the list no longer has it. getKeyDesc is not
    // const, so callers of the const getters need their own copy to get a description.
    m_ctrlAltDel = MetaKeyCombination(0, 20, *m_byKeyEvent.at(46));
    m_ctrlEsc = MetaKeyCombination(0, 4, *m_byKeyEvent.at(27));
    m_arrowLeft = MetaKeyCombination(0, 0, *m_byKeySym.at(0xFF51));
    m_arrowUp = MetaKeyCombination(0, 0, *m_byKeySym.at(0xFF52));
    m_arrowRight = MetaKeyCombination(0, 0, *m_byKeySym.at(0xFF53));
    m_arrowDown = MetaKeyCombination(0, 0, *m_byKeySym.at(0xFF54));
}

const MetaKey* MetaKeyTables::findByKeyEvent(int32_t keyEvent) const {
    auto it = m_byKeyEvent.find(keyEvent);
    return it == m_byKeyEvent.end() ? nullptr : it->second;
}

const MetaKey* MetaKeyTables::findByMouseButtons(int32_t mouseButtons) const {
    auto it = m_byMouseButtons.find(mouseButtons);
    return it == m_byMouseButtons.end() ? nullptr : it->second;
}

const MetaKey* MetaKeyTables::findByKeySym(int32_t keySym) const {
    auto it = m_byKeySym.find(keySym);
    return it == m_byKeySym.end() ? nullptr : it->second;
}

const MetaKeyTables& metaKeys() {
    // The MetaKeyTables constructor must not call getKeyDesc, which would re-enter this function
    // while the static is still being built.
    static const MetaKeyTables tables;
    return tables;
}

}  // namespace rfb
