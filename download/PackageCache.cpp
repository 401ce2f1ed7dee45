#include "download/PackageCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include "download/BuiltinSettings.h"
#include "download/TextConversion.h"
#include "platform/core/Kernel.h"

namespace fs = boost::filesystem;

namespace download {

namespace {

fs::path nativePath(const std::u16string& path) {
    return fs::path(WideToUtf8(path));
}

// The staging folder is the folder itself: what stands at its path is looked
// at without following a link.
bool isRealFolder(const fs::path& path) {
    boost::system::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

std::atomic<void (*)(const std::string&)> removalHook{nullptr};

// Opens what `name` names relative to the open folder `at` (AT_FDCWD: a
// path) as a folder, never through a link: a link, or anything else that is
// no folder, fails with ELOOP or ENOTDIR.
int openFolderAt(int at, const char* name) {
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in the open folder, "." and ".." left out. 0, or the error.
int listFolder(int folder, std::vector<std::string>& names) {
    const int listing = ::dup(folder);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
        const int error = errno;
        if (listing >= 0) ::close(listing);
        return error;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    return error;
}

int removeEntryAt(int at, const std::string& name, const std::string& path);

// Removes everything inside the open folder (`path` names it for the test
// hook only). Every step goes through the descriptor, so whatever is put at
// the folder's path meanwhile is never looked into. 0, or the first error.
int removeContents(int folder, const std::string& path) {
    if (void (*hook)(const std::string&) = removalHook.load()) hook(path);
    std::vector<std::string> names;
    if (const int error = listFolder(folder, names)) return error;
    for (const std::string& name : names) {
        if (const int error = removeEntryAt(folder, name, path + "/" + name)) return error;
    }
    return 0;
}

// Removes the entry `name` of the open folder `at`: a folder with everything
// in it, anything else (a link included) itself. An entry that is already
// gone counts as removed. 0, or the first error.
int removeEntryAt(int at, const std::string& name, const std::string& path) {
    const int folder = openFolderAt(at, name.c_str());
    if (folder < 0) {
        if (errno == ENOENT) return 0;
        if (errno != ENOTDIR && errno != ELOOP) return errno;
        return ::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    const int error = removeContents(folder, path);
    ::close(folder);
    if (error != 0) return error;
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    // Swapped for a link once emptied: the link goes, never what it leads to.
    if (errno == ENOTDIR && ::unlinkat(at, name.c_str(), 0) == 0) return 0;
    return errno;
}

[[noreturn]] void throwError(const char* what, const std::string& path, int error) {
    throw fs::filesystem_error(what, fs::path(path), boost::system::error_code(error, boost::system::system_category()));
}

}  // namespace

bool fillPackageInfo(PackageInfo& package) {
    return fillPackageInfo(package, builtin::PackageUrl);
}

bool fillPackageInfo(PackageInfo& package, const std::string& url) {
    package.url = url;
    return true;
}

std::u16string cacheFolderPath() {
    return Utf8ToWide(plat::GetProgramFilesFolder()) + u"/" + CacheFolderName;
}

std::u16string packageCacheFolder() {
    const std::u16string folder = cacheFolderPath();
    const fs::path native = nativePath(folder);
    if (fs::is_symlink(fs::symlink_status(native)))
        fs::remove(native);  // the link, never what it leads to
    if (!isRealFolder(native))
        fs::create_directories(native);
    return folder;
}

std::u16string existingCacheFolder() {
    const std::u16string folder = cacheFolderPath();
    return isRealFolder(nativePath(folder)) ? folder : std::u16string();
}

bool removeCacheFolder(const std::u16string& path) {
    if (path.empty())
        return false;
    const std::string native = WideToUtf8(path);
    return removeEntryAt(AT_FDCWD, native, native) == 0;
}

void emptyCacheFolder(const std::u16string& path) {
    const std::string native = WideToUtf8(path);
    const int folder = openFolderAt(AT_FDCWD, native.c_str());
    if (folder < 0)
        throwError("emptyCacheFolder: no folder to empty", native, errno);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{folder};
    std::vector<std::string> names;
    if (const int error = listFolder(folder, names))
        throwError("emptyCacheFolder: cannot be read", native, error);
    for (const std::string& name : names) {
        // Chosen by what the entry leads to, removed without following anything.
        struct stat target;
        if (::fstatat(folder, name.c_str(), &target, 0) != 0 || !(S_ISDIR(target.st_mode) || S_ISREG(target.st_mode)))
            continue;
        if (const int error = removeEntryAt(folder, name, native + "/" + name))
            throwError("emptyCacheFolder: cannot remove", native + "/" + name, error);
    }
}

void setRemovalHookForTesting(void (*hook)(const std::string& folder)) { removalHook = hook; }

bool packageNameFromUrl(const std::string& url, std::string& name) {
    const std::size_t slash = url.rfind('/');
    if (slash == std::string::npos)
        return false;
    name = url.substr(slash + 1);
    return true;
}

}  // namespace download
