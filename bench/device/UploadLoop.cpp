// The bare upload loop: what moving a package onto a device costs with the
// program's transfer steps and nothing else. It opens the device and the two
// services the way the install session does, creates "PublicStaging" if it is
// missing, opens the remote file, writes the package in 8192-byte
// afc_file_write calls (each answered before the next), closes the file,
// sends the same install request and waits for the device's outcome. No
// window, no events, no notices: run against the same device service and
// link as the program, its time is the bound of the program's upload.
//
//   upload_loop UDID PACKAGE
//
// The device service is the one USBMUXD_SOCKET_ADDRESS names. Prints
// "total S upload S" (seconds: from opening the device to the outcome, and
// of the write loop alone); exit status 0 when the device installed the
// package. Run by scripts/bench; never part of the test command.
#include <libimobiledevice/afc.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    std::mutex lock;
    std::condition_variable done;
    bool ended = false;
    bool success = false;
};

void OnStatus(plist_t /*command*/, plist_t status, void* context) {
    auto& outcome = *static_cast<Outcome*>(context);
    char* text = nullptr;
    if (plist_t node = plist_dict_get_item(status, "Status")) plist_get_string_val(node, &text);
    const bool complete = text != nullptr && std::strcmp(text, "Complete") == 0;
    std::free(text);
    const bool failed = plist_dict_get_item(status, "Error") != nullptr;
    if (!complete && !failed) return;
    std::lock_guard<std::mutex> guard(outcome.lock);
    outcome.ended = true;
    outcome.success = complete && !failed;
    outcome.done.notify_all();
}

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int Fail(const char* what) {
    std::fprintf(stderr, "upload_loop: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: upload_loop UDID PACKAGE\n");
        return 2;
    }
    const char* udid = argv[1];
    const std::string path = argv[2];
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return Fail("cannot open the package");
    const std::string remote = "PublicStaging/" + path.substr(path.find_last_of('/') + 1);

    const Clock::time_point start = Clock::now();
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    lockdownd_service_descriptor_t service = nullptr;
    instproxy_client_t instproxy = nullptr;
    afc_client_t afc = nullptr;
    if (idevice_new(&device, udid) != IDEVICE_E_SUCCESS) return Fail("no such device");
    if (lockdownd_client_new_with_handshake(device, &lockdown, "upload_loop") != LOCKDOWN_E_SUCCESS)
        return Fail("no lockdown session");
    if (lockdownd_start_service(lockdown, "com.apple.mobile.installation_proxy", &service) != LOCKDOWN_E_SUCCESS ||
        instproxy_client_new(device, service, &instproxy) != INSTPROXY_E_SUCCESS)
        return Fail("no installation proxy");
    lockdownd_service_descriptor_free(service);
    service = nullptr;
    if (lockdownd_start_service(lockdown, "com.apple.afc", &service) != LOCKDOWN_E_SUCCESS ||
        afc_client_new(device, service, &afc) != AFC_E_SUCCESS)
        return Fail("no AFC");
    lockdownd_service_descriptor_free(service);
    lockdownd_client_free(lockdown);

    char** info = nullptr;
    if (afc_get_file_info(afc, "PublicStaging", &info) != AFC_E_SUCCESS) afc_make_directory(afc, "PublicStaging");
    if (info != nullptr) afc_dictionary_free(info);
    uint64_t handle = 0;
    if (afc_file_open(afc, remote.c_str(), AFC_FOPEN_WRONLY, &handle) != AFC_E_SUCCESS || handle == 0)
        return Fail("cannot open the remote file");
    const Clock::time_point uploadStart = Clock::now();
    std::vector<char> chunk(8192);
    for (size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;) {
        for (size_t written = 0; written < got;) {
            uint32_t now = 0;
            if (afc_file_write(afc, handle, chunk.data() + written, static_cast<uint32_t>(got - written), &now) !=
                    AFC_E_SUCCESS ||
                now == 0)
                return Fail("a write failed");
            written += now;
        }
    }
    afc_file_close(afc, handle);
    const double upload = SecondsSince(uploadStart);
    std::fclose(file);

    Outcome outcome;
    if (instproxy_install(instproxy, remote.c_str(), nullptr, OnStatus, &outcome) != INSTPROXY_E_SUCCESS)
        return Fail("the install request was refused");
    {
        std::unique_lock<std::mutex> guard(outcome.lock);
        if (!outcome.done.wait_for(guard, std::chrono::minutes(10), [&] { return outcome.ended; }))
            return Fail("no outcome within 10 minutes");
    }
    const double total = SecondsSince(start);
    std::printf("total %.3f upload %.3f\n", total, upload);
    instproxy_client_free(instproxy);
    afc_client_free(afc);
    idevice_free(device);
    return outcome.success ? 0 : 1;
}
