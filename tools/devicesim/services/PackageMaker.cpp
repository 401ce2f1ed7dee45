// Writes .ipa packages of a chosen size for tests, the demo and benchmarks.
#include "tools/devicesim/services/DeviceServices.h"

#include <plist/plist.h>
#include <zip.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>

namespace devicesim {

namespace {

// Filler bytes: a pseudo-random pattern with a prime period, so that a
// lost, repeated or shifted chunk changes the content.
constexpr size_t kPatternPeriod = 65521;

const std::vector<uint8_t>& fillerPattern()
{
    static const std::vector<uint8_t> pattern = [] {
        std::vector<uint8_t> p(kPatternPeriod);
        uint32_t x = 0x9e3779b9u;
        for (auto& b : p) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<uint8_t>(x >> 24);
        }
        return p;
    }();
    return pattern;
}

struct FillerState {
    uint64_t size = 0;
    uint64_t pos = 0;
    zip_error_t error{};
};

zip_int64_t fillerCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd)
{
    auto* st = static_cast<FillerState*>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        st->pos = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        uint64_t n = std::min<uint64_t>(len, st->size - st->pos);
        auto out = static_cast<uint8_t*>(data);
        const auto& pat = fillerPattern();
        uint64_t done = 0;
        while (done < n) {
            size_t off = static_cast<size_t>((st->pos + done) % kPatternPeriod);
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(n - done, kPatternPeriod - off));
            std::memcpy(out + done, pat.data() + off, chunk);
            done += chunk;
        }
        st->pos += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* zs = static_cast<zip_stat_t*>(data);
        zip_stat_init(zs);
        zs->size = st->size;
        zs->comp_size = st->size;
        zs->comp_method = ZIP_CM_STORE;
        zs->encryption_method = ZIP_EM_NONE;
        zs->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&st->error, data, len);
    case ZIP_SOURCE_FREE:
        delete st;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&st->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

std::string infoPlist(const PackageSpec& spec)
{
    plist_t d = plist_new_dict();
    auto put = [&](const char* k, const std::string& v) { plist_dict_set_item(d, k, plist_new_string(v.c_str())); };
    put("CFBundleIdentifier", spec.bundleId);
    put("CFBundleExecutable", spec.executable);
    put("CFBundleName", spec.name);
    put("CFBundleDisplayName", spec.displayName);
    put("CFBundleVersion", spec.version);
    put("CFBundleShortVersionString", spec.version);
    put("CFBundlePackageType", "APPL");
    put("MinimumOSVersion", "4.3");
    plist_t platforms = plist_new_array();
    plist_array_append_item(platforms, plist_new_string("iPhoneOS"));
    plist_dict_set_item(d, "CFBundleSupportedPlatforms", platforms);
    if (spec.fileSharing)
        plist_dict_set_item(d, "UIFileSharingEnabled", plist_new_bool(1));
    char* out = nullptr;
    uint32_t len = 0;
    if (spec.binaryInfoPlist)
        plist_to_bin(d, &out, &len);
    else
        plist_to_xml(d, &out, &len);
    std::string s(out ? out : "", len);
    if (spec.binaryInfoPlist)
        plist_to_bin_free(out);
    else
        plist_to_xml_free(out);
    plist_free(d);
    return s;
}

bool addBuffer(zip_t* za, const std::string& name, const std::string& bytes, std::string* error)
{
    // The archive copies nothing until it is closed: keep the bytes alive by
    // handing libzip its own copy.
    void* copy = std::malloc(bytes.size() ? bytes.size() : 1);
    if (!copy)
        return false;
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* src = zip_source_buffer(za, copy, bytes.size(), 1);
    if (!src) {
        std::free(copy);
        if (error)
            *error = zip_strerror(za);
        return false;
    }
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        zip_source_free(src);
        if (error)
            *error = zip_strerror(za);
        return false;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), 946684800, 0);
    return true;
}

bool writeArchive(const std::filesystem::path& out, const PackageSpec& spec, uint64_t fillerSize,
                  std::string* error)
{
    int err = 0;
    zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        if (error) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            *error = zip_error_strerror(&ze);
            zip_error_fini(&ze);
        }
        return false;
    }
    const std::string app = "Payload/" + spec.name + ".app/";
    bool ok = addBuffer(za, app + "Info.plist", infoPlist(spec), error) &&
              addBuffer(za, app + spec.executable, "\xcf\xfa\xed\xfe placeholder executable\n", error);
    if (ok) {
        auto* st = new FillerState;
        st->size = fillerSize;
        zip_error_init(&st->error);
        zip_error_t ze;
        zip_error_init(&ze);
        zip_source_t* src = zip_source_function_create(fillerCallback, st, &ze);
        zip_error_fini(&ze);
        if (!src) {
            delete st;
            ok = false;
        } else {
            zip_int64_t idx = zip_file_add(za, (app + "Filler.bin").c_str(), src, ZIP_FL_ENC_UTF_8);
            if (idx < 0) {
                zip_source_free(src);
                ok = false;
            } else {
                zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
                zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), 946684800, 0);
            }
        }
        if (!ok && error && error->empty())
            *error = zip_strerror(za);
    }
    if (!ok) {
        zip_discard(za);
        return false;
    }
    if (zip_close(za) != 0) {
        if (error)
            *error = zip_strerror(za);
        zip_discard(za);
        return false;
    }
    return true;
}

} // namespace

bool makePackage(const std::filesystem::path& out, const PackageSpec& spec, std::string* error)
{
    if (spec.bundleId.empty() || spec.name.empty() || spec.executable.empty() ||
        spec.name.find('/') != std::string::npos || spec.executable.find('/') != std::string::npos) {
        if (error)
            *error = "bundle id, name and executable must be non-empty names";
        return false;
    }
    // The archive's overhead does not depend on the filler size (until zip64
    // extensions kick in above 4 GiB): measure it with an empty filler, then
    // write the real one, and correct once more if the size still differs.
    uint64_t filler = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!writeArchive(out, spec, filler, error))
            return false;
        std::error_code ec;
        uint64_t actual = std::filesystem::file_size(out, ec);
        if (ec) {
            if (error)
                *error = ec.message();
            return false;
        }
        if (actual == spec.size)
            return true;
        int64_t diff = static_cast<int64_t>(spec.size) - static_cast<int64_t>(actual);
        if (diff < 0 && static_cast<uint64_t>(-diff) > filler)
            return true; // smaller than the smallest archive: keep the smallest
        filler = static_cast<uint64_t>(static_cast<int64_t>(filler) + diff);
    }
    return true;
}

} // namespace devicesim
