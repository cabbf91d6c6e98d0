/*
 * Checks the table of keys and mouse entries behind metaKeys(), and the key combinations built
 * from its entries. The first tests turn entries into text, so that one string comparison covers
 * name, kind and codes, both in list order and through the lookups by key code, keysym and button
 * mask. The others build MetaKeyCombination objects from entries found by those lookups and follow
 * their description through changes of flags, key and kind. The table is only read, so the tests
 * do not affect one another through it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/rfb/MetaKey.h"

namespace {

using rfb::metaKeys;

// "name keysym/keycode" for a key, "name mouse mask" for a mouse entry.
std::string render(const rfb::MetaKey* entry) {
    // A lookup without a result becomes a text that can be compared, so a missing entry fails a
    // check instead of crashing the test.
    if (entry == nullptr) return "none";
    char text[64];
    if (entry->isMouse) {
        std::snprintf(text, sizeof text, "%s mouse %d", entry->name.c_str(), entry->mouseButtons);
    } else if (entry->isKeyEvent) {
        // The keysym is padded to four hex digits and the key code is decimal: the space key gives
        // "Space 0020/32". A key without a key event gets no slash, which tells it apart from one
        // whose code is wrong.
        std::snprintf(text, sizeof text, "%s %04X/%d", entry->name.c_str(), entry->keySym,
                      entry->keyEvent);
    } else {
        std::snprintf(text, sizeof text, "%s %04X", entry->name.c_str(), entry->keySym);
    }
    return text;
}

TEST(MetaKeyTest, ListHoldsTheNamedKeysInChooserOrder) {
    const auto& list = metaKeys().list();
    const auto& names = metaKeys().names();
    // 94 is the 46 irregular entries plus 26 letters, 10 digits and 12 function keys. Both size
    // checks are fatal because the loops below index the two lists without testing bounds.
    ASSERT_EQ(list.size(), 94u);
    ASSERT_EQ(names.size(), 94u);
    std::string irregular;  // the entries before the letters, written out one by one
    for (size_t i = 0; i < 46; ++i) irregular += render(&list[i]) + "\n";
    EXPECT_EQ(irregular,
              "Hangul FF31\nHangul_Start FF32\nHangul_End FF33\nHangul_Hanja FF34\n"
              "Kana_Shift FF2E\nAlt_Left FFE9\nAlt_Right FFEA\n"
              "Mouse Left mouse 1\nMouse Middle mouse 2\nMouse Right mouse 4\n"
              "Mouse Scroll Down mouse 16\nMouse Scroll Up mouse 8\n"
              "Home FF50/36\nArrow_Left FF51/37\nArrow_Up FF52/38\nArrow_Right FF53/39\n"
              "Arrow_Down FF54/40\nPage_Up FF55/33\nPage_Down FF56/34\nEnd FF57/35\n"
              "Insert FF63/45\nDelete FFFF/46\nNum_Lock FF7F/144\nBreak FF6B/19\n"
              "Scroll_Lock FF14/145\nPrint_Scrn FF15/44\nEscape FF1B/27\nEnter FF0D/13\n"
              "Tab FF09/9\nBackSpace FF08/8\nCaps_Lock FFE5/20\nSpace 0020/32\n"
              "/ FFAF/191\n* FFAA/106\n- FFAD/189\n+ FFAB/107\n= 003D/187\n[ 005B/219\n"
              "] 005D/221\n\\ 005C/220\n; 003B/186\n' 0027/222\n, 002C/188\n. 002E/190\n"
              "` 0060/192\n@ 0040\n");
    // The remaining 48 entries are compared by name only; their codes are sampled in the
    // dictionary test that follows.
    std::string chooser;
    for (size_t i = 46; i < names.size(); ++i) chooser += names[i] + " ";
    EXPECT_EQ(chooser,
              "A B C D E F G H I J K L M N O P Q R S T U V W X Y Z 0 1 2 3 4 5 6 7 8 9 "
              "F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 ");
    // names() must run parallel to list(): an index chosen in one has to select the same entry in
    // the other.
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(names[i], list[i].name);
}

TEST(MetaKeyTest, DictionariesFindEntriesByKind) {
    const rfb::MetaKeyTables& keys = metaKeys();
    struct Case {
        const char* lookup;
        // Null when the lookup finds nothing; render() turns that into "none".
        const rfb::MetaKey* found;
        const char* expected;
    };
    // The regular runs are probed at both ends, as codes 65 and 90 for the letters, which would
    // expose a shifted start or a run that is too short. Within a run, code and keysym advance
    // together: F5 is four after F1, so 112 + 4 = 116 and 0xFFBE + 4 = 0xFFC2.
    const Case cases[] = {
        {"key code 46", keys.findByKeyEvent(46), "Delete FFFF/46"},
        {"key code 65", keys.findByKeyEvent(65), "A 0061/65"},
        {"key code 90", keys.findByKeyEvent(90), "Z 007A/90"},
        {"key code 48", keys.findByKeyEvent(48), "0 0030/48"},
        {"key code 57", keys.findByKeyEvent(57), "9 0039/57"},
        {"key code 112", keys.findByKeyEvent(112), "F1 FFBE/112"},
        {"key code 123", keys.findByKeyEvent(123), "F12 FFC9/123"},
        {"key code of no entry", keys.findByKeyEvent(0), "none"},
        {"mask 16", keys.findByMouseButtons(16), "Mouse Scroll Down mouse 16"},
        {"mask 8", keys.findByMouseButtons(8), "Mouse Scroll Up mouse 8"},
        {"keysym of a key without code", keys.findByKeySym(0xFF31), "Hangul FF31"},
        {"keysym of a key with code", keys.findByKeySym(0xFFC2), "F5 FFC2/116"},
        {"keysym @", keys.findByKeySym(0x40), "@ 0040"},
        {"keysym 0 (mouse entries have none)", keys.findByKeySym(0), "none"},
        {"keysym 0x41 (letters send lower case)", keys.findByKeySym(0x41), "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lookup);
        EXPECT_EQ(render(c.found), c.expected);
    }
}

TEST(MetaKeyTest, PredefinedBeansAndDescriptions) {
    const rfb::MetaKeyTables& keys = metaKeys();
    // These four entries have to exist, since the lookup results are dereferenced without a null
    // check.
    const rfb::MetaKey& f5 = *keys.findByKeySym(0xFFC2);
    const rfb::MetaKey& a = *keys.findByKeyEvent(65);
    const rfb::MetaKey& mouseLeft = *keys.findByMouseButtons(1);
    const rfb::MetaKey& mouseRight = *keys.findByMouseButtons(4);
    struct Case {
        const char* name;
        rfb::MetaKeyCombination bean;
        const char* desc;
        int32_t flags;
        int32_t keySymOrMask;
        bool mouse;
    };
    // The flags are a bit mask: 1 Shift, 4 Ctrl, 16 AltL, 32 AltR and 0x10000 Super. Ctrl+Alt is
    // therefore 4 + 16 = 20, and 0x10035 sets all five. In the text the modifiers come in that
    // fixed order, joined by hyphens, with a space before the key name; without modifiers the name
    // stands alone.
    const Case cases[] = {
        {"Ctrl+Alt+Delete", keys.ctrlAltDel(), "Ctrl-AltL Delete", 20, 0xFFFF, false},
        {"Ctrl+Escape", keys.ctrlEsc(), "Ctrl Escape", 4, 0xFF1B, false},
        {"left", keys.arrowLeft(), "Arrow_Left", 0, 0xFF51, false},
        {"up", keys.arrowUp(), "Arrow_Up", 0, 0xFF52, false},
        {"right", keys.arrowRight(), "Arrow_Right", 0, 0xFF53, false},
        {"down", keys.arrowDown(), "Arrow_Down", 0, 0xFF54, false},
        {"Shift+Command F5", rfb::MetaKeyCombination(0, 0x10001, f5), "Shift-Super F5", 0x10001,
         0xFFC2, false},
        {"every modifier", rfb::MetaKeyCombination(0, 0x10035, a), "Shift-Ctrl-AltL-AltR-Super A",
         0x10035, 0x61, false},
        {"plain click", rfb::MetaKeyCombination(0, 0, mouseLeft), "Mouse Left", 0, 1, true},
        {"Ctrl click", rfb::MetaKeyCombination(0, 4, mouseRight), "Ctrl Mouse Right", 4, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rfb::MetaKeyCombination bean = c.bean;
        EXPECT_EQ(bean.getKeyDesc(), c.desc);
        EXPECT_EQ(bean.getMetaFlags(), c.flags);
        EXPECT_EQ(bean.isMouseClick(), c.mouse);
        // The kind selects the getter, because keySymOrMask holds a button mask for clicks and a
        // keysym for keys.
        EXPECT_EQ(c.mouse ? bean.getMouseButtons() : bean.getKeySym(), c.keySymOrMask);
    }

    // A combination made without an entry has an empty description. Once it has a keysym that the
    // table does not know, the number itself is shown in hex after the modifiers.
    rfb::MetaKeyCombination unknown;
    EXPECT_EQ(unknown.getKeyDesc(), "");
    unknown.setKeySym(0x4E2D);
    unknown.setMetaFlags(1);
    EXPECT_EQ(unknown.getKeyDesc(), "Shift 0x4E2D");
}

TEST(MetaKeyTest, DescriptionIsRebuiltOnlyAfterAChange) {
    const rfb::MetaKeyTables& keys = metaKeys();
    rfb::MetaKeyCombination bean(0, 0, *keys.findByKeySym(0xFFC2));
    struct Step {
        const char* name;
        std::function<void()> change;
        const char* desc;
    };
    // All steps act on the same bean, so their order matters: each starts from the state the
    // previous one left. A stored text survives a setter that is given the current value, but a
    // real change replaces it with a derived one. The flag set in the fourth step stays through
    // the later changes of key and kind, which is why "Shift" remains in front.
    const Step steps[] = {
        {"stored text", [&] { bean.setKeyDesc("custom"); }, "custom"},
        {"same keysym", [&] { bean.setKeySym(0xFFC2); }, "custom"},
        {"same flags", [&] { bean.setMetaFlags(0); }, "custom"},
        {"new flags", [&] { bean.setMetaFlags(1); }, "Shift F5"},
        {"to mouse", [&] { bean.setMouseButtons(1); }, "Shift Mouse Left"},
        {"stored text again", [&] { bean.setKeyDesc("mine"); }, "mine"},
        {"same mask", [&] { bean.setMouseButtons(1); }, "mine"},
        {"key base", [&] { bean.setKeyBase(*keys.findByKeyEvent(27)); }, "Shift Escape"},
        {"mouse base", [&] { bean.setKeyBase(*keys.findByMouseButtons(2)); }, "Shift Mouse Middle"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_EQ(bean.getKeyDesc(), step.desc);
    }
}

// Limits the rule of the previous test: an equal value may leave the bean alone only if the bean
// is already of that kind.
TEST(MetaKeyTest, SwitchingKindHappensEvenWithTheOldValue) {
    // A click bean still has keysym 0 and a key bean mask 0: setting those must switch kind.
    rfb::MetaKeyCombination click(0, 0, *metaKeys().findByMouseButtons(1));
    click.setKeySym(0);
    EXPECT_FALSE(click.isMouseClick());
    rfb::MetaKeyCombination key(0, 0, *metaKeys().findByKeySym(0xFF1B));
    key.setMouseButtons(0);
    EXPECT_TRUE(key.isMouseClick());
}

TEST(MetaKeyTest, CopyTakesKindValueAndFlagsAndRebuildsDescription) {
    rfb::MetaKeyCombination source(0, 4, *metaKeys().findByMouseButtons(4));
    // A text that differs from the derived one, so that the last check can tell a rebuilt
    // description from a copied one.
    source.setKeyDesc("custom");
    rfb::MetaKeyCombination copy(source);
    EXPECT_TRUE(copy.isMouseClick());
    EXPECT_EQ(copy.getMouseButtons(), 4);
    EXPECT_EQ(copy.getMetaFlags(), 4);
    EXPECT_EQ(copy.getKeyDesc(), "Ctrl Mouse Right");
}

}  // namespace
