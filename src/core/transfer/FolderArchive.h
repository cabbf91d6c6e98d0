// Folders travel as ZIP archives (PKWARE APPNOTE, Deflate): zipFolder packs a local folder for
// an upload, receiveFolder unpacks a received archive and puts it in place. The archive comes
// from the partner, so unpacking trusts none of it: every entry name is checked, links are
// neither followed nor made, and the entry count, the total size, the size against the bytes
// received and the free space are bounded before anything is written. On libzip.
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
// bytes, more bytes than the limits allow for the archive's size, too little free space, a
// damaged archive - and then leaves no targetFolder behind.
void unzipFolder(const std::string& archivePath, const std::string& targetFolder, bool utf8Names,
                 const ExtractLimits& limits);

// Puts the folder in a received archive at targetFolder, all or nothing: the archive is
// unpacked into a private folder beside targetFolder, every entry is checked against what
// targetFolder holds, and only then is anything moved; a move that fails is undone.
// A new targetFolder is the unpacked folder itself. An existing one is merged into only with
// replace (the user agreed): new entries are added and files of the same name replaced. A
// local folder is never deleted nor replaced by a file, a local file never replaced by a
// folder, and nothing is written through a link. Throws util::Error (LocalFile) with the
// reason; targetFolder is then as it was.
void receiveFolder(const std::string& archivePath, const std::string& targetFolder, bool utf8Names,
                   const ExtractLimits& limits, bool replace);

}  // namespace transfer
