// Named special keys and mouse buttons (the remote-screen window's key chooser and special-key
// buttons) and beans that pair one of them with modifier flags. The tables are built once, on
// first use, and never change afterwards, so any thread may read them. A MetaKeyCombination is
// single-threaded: it is used by the window that owns it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace rfb {

// One named key or mouse button.
class MetaKey {
public:
    // A mouse entry: mouseButtons is its RFB button mask.
    MetaKey(int32_t buttons, std::string keyName);
    // A key with a local virtual key code (Windows virtual-key numbering).
    MetaKey(std::string keyName, int32_t sym, int32_t event);
    // A key without one.
    MetaKey(std::string keyName, int32_t sym);

    int32_t keySym = 0;
    int32_t mouseButtons = 0;
    int32_t keyEvent = 0;
    std::string name;
    bool isMouse = false;
    bool isKeyEvent = false;
};

// A chosen key or mouse click with modifier flags (Connection bits: 1 left Shift, 4 left
// Control, 16 left Alt, 32 right Alt, 0x10000 Command).
class MetaKeyCombination {
public:
    MetaKeyCombination() = default;
    // Copies what toCopy stands for (mouse buttons or keysym) and its meta flags; the
    // description is rebuilt on the next getKeyDesc.
    MetaKeyCombination(const MetaKeyCombination& toCopy);
    MetaKeyCombination& operator=(const MetaKeyCombination&) = default;
    // listId is not used.
    MetaKeyCombination(int64_t listId, int32_t metaFlags, const MetaKey& base);

    // Makes this a key bean with keysym k (no change for a key bean that already has k).
    void setKeySym(int32_t k);
    // Makes this a mouse-click bean with mask m (no change for a click that already has m).
    void setMouseButtons(int32_t m);
    void setMetaFlags(int32_t f);
    void setKeyBase(const MetaKey& base);

    bool isMouseClick() const { return m_mouseClick; }
    int32_t getMouseButtons() const { return m_mouseButtons; }
    int32_t getMetaFlags() const { return m_metaFlags; }
    int32_t getKeySym() const { return m_keySym; }

    // "Ctrl-AltL Delete": the set modifiers joined with "-" (Shift, Ctrl, AltL, AltR, Super),
    // a space, then the entry's name; a keysym or mask without an entry is written as "0x"
    // and upper-case hexadecimal. Rebuilt only after a change; a fresh bean gives "".
    std::string getKeyDesc();
    // Stores text as the description until the next change.
    void setKeyDesc(const std::string& text);

private:
    bool m_regenerateDescription = false;
    std::string m_keyDescription;
    int32_t m_metaFlags = 0;
    bool m_mouseClick = false;
    int32_t m_mouseButtons = 0;
    int32_t m_keySym = 0;
};

// The list of named keys (94 entries, in the order the key chooser shows them), the
// dictionaries over it and the predefined beans. Reach it through metaKeys().
class MetaKeyTables {
public:
    MetaKeyTables();
    MetaKeyTables(const MetaKeyTables&) = delete;
    MetaKeyTables& operator=(const MetaKeyTables&) = delete;

    const std::vector<MetaKey>& list() const { return m_list; }
    // The entries' names in list order: the key chooser's items.
    const std::vector<std::string>& names() const { return m_names; }

    // Dictionary look-ups; nullptr when no entry has the value. findByKeySym covers every
    // entry that is not a mouse button.
    const MetaKey* findByKeyEvent(int32_t keyEvent) const;
    const MetaKey* findByMouseButtons(int32_t mouseButtons) const;
    const MetaKey* findByKeySym(int32_t keySym) const;

    // Predefined beans: Ctrl+Alt+Delete (flags 20), Ctrl+Escape (flags 4), the four arrows.
    const MetaKeyCombination& ctrlAltDel() const { return m_ctrlAltDel; }
    const MetaKeyCombination& ctrlEsc() const { return m_ctrlEsc; }
    const MetaKeyCombination& arrowLeft() const { return m_arrowLeft; }
    const MetaKeyCombination& arrowUp() const { return m_arrowUp; }
    const MetaKeyCombination& arrowRight() const { return m_arrowRight; }
    const MetaKeyCombination& arrowDown() const { return m_arrowDown; }

private:
    using Dictionary = std::unordered_map<int32_t, const MetaKey*>;

    std::vector<MetaKey> m_list;  // never changed after construction: the maps point in
    std::vector<std::string> m_names;
    Dictionary m_byKeyEvent;
    Dictionary m_byMouseButtons;
    Dictionary m_byKeySym;
    MetaKeyCombination m_ctrlAltDel;
    MetaKeyCombination m_ctrlEsc;
    MetaKeyCombination m_arrowLeft;
    MetaKeyCombination m_arrowUp;
    MetaKeyCombination m_arrowRight;
    MetaKeyCombination m_arrowDown;
};

// The tables, built on first use (thread-safe) and kept to the end of the program.
const MetaKeyTables& metaKeys();

}  // namespace rfb
