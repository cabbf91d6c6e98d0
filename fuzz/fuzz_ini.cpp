// The INI reader over a file as a user or another program may have left it: sections, keys,
// values with blanks, comments, stray lines, CR LF, NUL bytes. Values read back as strings,
// integers and booleans; values written and saved must read back the same from the file.
#include <cstdint>
#include <exception>
#include <string>

#include "FuzzSupport.h"
#include "core/util/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::scratchFolder();
    const std::string path = fuzz::writeScratchFile("settings.ini", {data, size});
    try {
        util::IniFile ini(path);
        // Keys the program reads, and the key of the input's first line.
        const std::string text(reinterpret_cast<const char*>(data), size);
        const std::string first = text.substr(0, text.find('\n'));
        const std::string key = first.substr(0, first.find('='));
        for (const char* section : {"Settings", "connection", ""}) {
            for (const std::string& k : {std::string("Host"), std::string("Port"), key}) {
                ini.value(section, k);
                ini.readString(section, k, "x");
                ini.readInteger(section, k, -1);
                ini.readBool(section, k, false);
            }
        }
        ini.writeString("Settings", "Host", "example.invalid");
        ini.writeInteger("Settings", "Port", 5901);
        ini.writeBool("Options", "Secure", true);
        ini.save();
        const util::IniFile back(path);
        if (back.readString("Settings", "Host", "") != "example.invalid" ||
            back.readInteger("Settings", "Port", 0) != 5901 ||
            !back.readBool("Options", "Secure", false)) {
            __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
