#include "download/PackageCache.h"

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
    // remove_all takes a link itself and never descends through one.
    boost::system::error_code ec;
    fs::remove_all(nativePath(path), ec);
    return !ec;
}

void emptyCacheFolder(const std::u16string& path) {
    const fs::path native = nativePath(path);
    if (fs::is_symlink(fs::symlink_status(native)))
        throw fs::filesystem_error("emptyCacheFolder: a link, not a folder", native,
                                   boost::system::errc::make_error_code(boost::system::errc::not_a_directory));
    for (fs::directory_iterator it(native), end; it != end; ++it) {
        const fs::file_status target = fs::status(it->path());
        if (fs::is_directory(target) || fs::is_regular_file(target))
            fs::remove_all(it->path());
    }
}

bool packageNameFromUrl(const std::string& url, std::string& name) {
    const std::size_t slash = url.rfind('/');
    if (slash == std::string::npos)
        return false;
    name = url.substr(slash + 1);
    return true;
}

}  // namespace download
