// The package record and the staging folder of the download.
//
// The staging folder is "KestroInstall_PLM" under the program-files folder
// ($XDG_DATA_HOME, else $HOME/.local/share; "/KestroInstall_PLM" when neither
// is set).  It is emptied before every download and removed after every
// attempt; a package file is never reused.  Folder paths are UTF-16 text; the
// file operations use their UTF-8 form.
//
// The staging folder is the folder itself: no operation here follows a
// symbolic link at its path or inside it, so what a link leads to is never
// emptied or removed. Emptying and removing open each folder with
// O_NOFOLLOW | O_DIRECTORY and remove its entries relative to that
// descriptor (openat, unlinkat), so a link put in a folder's place at any
// moment, even between a look at the folder and its removal, is never
// followed.
#pragma once

#include <cstdint>
#include <string>

namespace download {

// The record handed to the download job: the package address in `url`; the
// other fields are never filled and nothing depends on them.
struct PackageInfo {
    std::string url;
    std::string reserved1;
    std::string reserved2;
    std::string reserved3;
    std::string reserved4;
    std::string reserved5;
    std::string reserved6;
    std::int32_t reservedNumber = 0;
};

// Puts the built-in package address into `package.url`; true.
bool fillPackageInfo(PackageInfo& package);

// The same with the given address (tests and local builds).
bool fillPackageInfo(PackageInfo& package, const std::string& url);

inline constexpr char16_t CacheFolderName[] = u"KestroInstall_PLM";

// The staging folder's path, computed from the environment; nothing is
// created except the program-files folder itself when it is missing.
std::u16string cacheFolderPath();

// The staging folder's path; the folder is created, with any missing
// parents, when it is not there as a folder.  A link standing at its path is
// removed first (the link, not what it leads to).  Throws
// boost::filesystem::filesystem_error when it cannot be created.
std::u16string packageCacheFolder();

// The staging folder's path when the folder exists (a real folder, not a
// link), else the empty text.  Nothing is created.
std::u16string existingCacheFolder();

// Removes the folder with everything in it; a link at `path`, or inside it,
// is removed itself.  True when it is gone (or named nothing); false for an
// empty path or when anything could not be removed.
bool removeCacheFolder(const std::u16string& path);

// Removes every entry of the folder that is a folder or (following links) a
// regular file, with everything inside it; a link is removed, never what it
// leads to.  Other entries (links that lead nowhere, sockets) stay.  The
// first failure ends the iteration and is thrown
// (boost::filesystem::filesystem_error), as is a folder that cannot be read
// and a `path` that is a link.
void emptyCacheFolder(const std::u16string& path);

// Test seam: `hook` runs with a folder's path each time a folder that is to
// be removed has been opened, before any of its entries goes. Null (the
// program): nothing runs.
void setRemovalHookForTesting(void (*hook)(const std::string& folder));

// The package file name of a package address: its text after the last "/"
// (a query stays in it).  False when the address holds no "/".
bool packageNameFromUrl(const std::string& url, std::string& name);

}  // namespace download
