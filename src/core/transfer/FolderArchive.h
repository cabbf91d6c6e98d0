// Folders travel as ZIP archives (PKWARE APPNOTE, Deflate): zipFolder packs a local folder for
// an upload, unzipFolder unpacks a received archive. The archive comes from the partner, so
// unpacking trusts none of it: every entry name is checked, links are neither followed nor
// made, and the total size and entry count are bounded. On libzip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace transfer {

struct ExtractLimits;

// A single path element a peer may name: not empty, not "." or "..", no "/", "\", NUL or
// other control character, no drive letter ("C:").
bool isSafeName(std::string_view name);

// Packs every file and folder below folder (all levels; links are skipped, so nothing outside
// the folder is read) into a new archive at archivePath, entries under their paths relative to
// folder. utf8Names: entry names in UTF-8 with the UTF-8 flag; otherwise in ISO-8859-1.
// Throws util::Error (LocalFile) saying what failed; a half-written archive is removed.
void zipFolder(const std::string& folder, const std::string& archivePath, bool utf8Names);

// Unpacks archivePath into targetFolder, which must not exist yet (it is created). Entry names
// are UTF-8 when utf8Names, else as the archive marks them. Throws util::Error (LocalFile) with
// the reason - an unsafe entry name, a link, an entry of an unknown kind, too many entries or
// bytes, a damaged archive - and then leaves no targetFolder behind.
void unzipFolder(const std::string& archivePath, const std::string& targetFolder,
                 bool utf8Names, const ExtractLimits& limits);

}  // namespace transfer
