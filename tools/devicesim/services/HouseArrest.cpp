// house_arrest server: vends an installed app's data container, after which
// the same connection speaks AFC rooted in that container.
#include "tools/devicesim/services/DeviceServices.h"
#include "tools/devicesim/services/Internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace devicesim {

namespace {

bool reply(int fd, const char* key, const char* value)
{
    plistx::Owned d(plist_new_dict());
    plist_dict_set_item(d.get(), key, plist_new_string(value));
    return plistx::send(fd, d.get());
}

std::optional<InstalledApp> installedApp(DeviceServices& device, const std::string& bundleId)
{
    auto apps = device.installedApps();
    auto it = std::find_if(apps.begin(), apps.end(), [&](auto& a) { return a.bundleId == bundleId; });
    if (it == apps.end())
        return std::nullopt;
    return *it;
}

} // namespace

void serveHouseArrest(int fd, DeviceServices& device)
{
    ServiceAccess access(device);
    std::string body;
    for (;;) {
        if (plistmsg::readMessage(fd, body) != plistmsg::ReadResult::Ok)
            return;
        auto msg = plistx::parse(body.data(), body.size());
        if (!msg || plist_get_node_type(msg.get()) != PLIST_DICT)
            return;
        auto command = plistx::string(msg.get(), "Command");
        if (!command || (*command != "VendContainer" && *command != "VendDocuments")) {
            if (!reply(fd, "Error", "UnknownCommand"))
                return;
            continue;
        }
        auto id = plistx::string(msg.get(), "Identifier");
        auto app = id ? installedApp(device, *id) : std::nullopt;
        // Only apps that share their files vend their Documents.
        const char* error = !app                                                  ? "ApplicationLookupFailed"
                            : *command == "VendDocuments" && !app->fileSharing   ? "InstallationLookupFailed"
                            : !makeContainer(access.containersFd(), app->bundleId) ? "ApplicationLookupFailed"
                                                                                   : nullptr;
        if (error) {
            if (!reply(fd, "Error", error))
                return;
            continue;
        }
        int root = fsx::openBeneath(access.containersFd(), app->bundleId, O_RDONLY | O_DIRECTORY);
        if (root < 0) {
            reply(fd, "Error", "ApplicationLookupFailed");
            return;
        }
        if (reply(fd, "Status", "Complete")) {
            AfcRoot afcRoot{root, device.containersRoot() / app->bundleId, false,
                            *command == "VendDocuments" ? "Documents" : ""};
            serveAfcAt(fd, device, afcRoot);
        }
        ::close(root);
        return;
    }
}

} // namespace devicesim
