#include "tools/devicesim/Internal.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace devicesim {

namespace fs = std::filesystem;

const char* trustName(Trust t) {
    switch (t) {
        case Trust::Trusted: return "trusted";
        case Trust::Pending: return "pending";
        case Trust::Denied: return "denied";
        case Trust::Locked: return "locked";
    }
    return "?";
}

std::optional<Trust> parseTrust(std::string_view s) {
    for (Trust t : {Trust::Trusted, Trust::Pending, Trust::Denied, Trust::Locked})
        if (s == trustName(t)) return t;
    return std::nullopt;
}

std::optional<std::string> checkUdid(std::string_view u) {
    auto hex = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    };
    if (u.size() == 40 && hex(u)) {
        // libusbmuxd rewrites a UDID of 40 'f's, so it would not round-trip.
        if (std::all_of(u.begin(), u.end(), [](char c) { return c == 'f' || c == 'F'; }))
            return "a UDID of 40 'f' characters is reserved";
        return std::nullopt;
    }
    if (u.size() == 25 && u[8] == '-' && hex(u.substr(0, 8)) && hex(u.substr(9))) return std::nullopt;
    return "a UDID has 40 hex characters or the form XXXXXXXX-XXXXXXXXXXXXXXXX";
}

namespace {

std::string randomHex(size_t chars) {
    std::string b = randomBytes((chars + 1) / 2);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    s.resize(chars);
    return s;
}

std::string macAddress() {
    std::string b = randomBytes(6);
    char out[18];
    const auto* u = reinterpret_cast<const unsigned char*>(b.data());
    std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", u[0] & 0xFE, u[1], u[2], u[3], u[4], u[5]);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Device

uint16_t Device::Impl::grantServicePort(const std::string& service) {
    std::lock_guard lock(mutex);
    uint16_t port;
    do {
        port = nextPort;
        nextPort = nextPort >= 65000 ? 49152 : uint16_t(nextPort + 1);
    } while (servicePorts.count(port) || port == kLockdownPort);
    servicePorts[port] = service;
    portOrder.push_back(port);
    while (portOrder.size() > 64) {
        servicePorts.erase(portOrder.front());
        portOrder.pop_front();
    }
    return port;
}

std::optional<std::string> Device::Impl::claimPort(uint16_t port) {
    std::lock_guard lock(mutex);
    auto it = servicePorts.find(port);
    if (it == servicePorts.end()) return std::nullopt;
    std::string s = it->second;
    servicePorts.erase(it);
    portOrder.erase(std::remove(portOrder.begin(), portOrder.end(), port), portOrder.end());
    auto refuse = refuseServiceConnects.find(s);
    if (refuse != refuseServiceConnects.end()) {
        if (--refuse->second == 0) refuseServiceConnects.erase(refuse);
        return std::nullopt;
    }
    return s;
}

bool Device::Impl::serviceAvailable(const std::string& service) const {
#ifdef KESTRO_DEVICESIM_HAVE_SERVICES
    if (service == kServiceAfc || service == kServiceInstallationProxy || service == kServiceZipConduit ||
        service == kServiceHouseArrest)
        return true;
    if (service == kServiceAfc2) return config.jailbroken;
#else
    (void)service;
#endif
    return false;
}

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() = default;

const std::string& Device::udid() const { return impl_->config.udid; }
uint32_t Device::deviceId() const { return impl_->id; }
const DeviceConfig& Device::config() const { return impl_->config; }
bool Device::jailbroken() const { return impl_->config.jailbroken; }

bool Device::plugged() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->plugged;
}

Trust Device::trust() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->trust;
}

void Device::setTrust(Trust t) {
    auto& core = *impl_->core;
    if (t == Trust::Trusted) {
        const HostIdentity& host = core.host();
        std::lock_guard lock(core.mutex);
        {
            std::lock_guard dl(impl_->mutex);
            impl_->trust = t;
        }
        if (!core.pairRecords.count(impl_->config.udid)) core.provisionPairRecord(*impl_, host);
        return;
    }
    {
        std::lock_guard lock(core.mutex);
        core.pairRecords.erase(impl_->config.udid);
        std::lock_guard dl(impl_->mutex);
        impl_->trust = t;
        impl_->trustedHosts.clear();
    }
}

void Device::acceptTrust() {
    std::lock_guard lock(impl_->mutex);
    impl_->trust = Trust::Trusted;
}

void Device::denyTrust() {
    std::lock_guard lock(impl_->mutex);
    impl_->trust = Trust::Denied;
}

void Device::lock() {
    std::lock_guard lock(impl_->mutex);
    impl_->trust = Trust::Locked;
}

void Device::unlock() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->trust == Trust::Locked) impl_->trust = impl_->trustedHosts.empty() ? Trust::Pending : Trust::Trusted;
}

std::vector<std::string> Device::trustedHostIds() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> ids;
    for (auto& [id, host] : impl_->trustedHosts) ids.push_back(id);
    return ids;
}

void Device::refuseLockdownConnections(unsigned count) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuseLockdown = count;
}

void Device::failServiceStart(const std::string& service, std::optional<std::string> error) {
    std::lock_guard lock(impl_->mutex);
    if (error)
        impl_->serviceStartErrors[service] = *error;
    else
        impl_->serviceStartErrors.erase(service);
}

void Device::refuseServiceConnections(const std::string& service, unsigned count) {
    std::lock_guard lock(impl_->mutex);
    if (count)
        impl_->refuseServiceConnects[service] = count;
    else
        impl_->refuseServiceConnects.erase(service);
}

void Device::setFlakyListing(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->flaky = on;
    impl_->flakyShowNext = true;
}

void Device::setLinkModel(LinkModel link) {
    std::lock_guard lock(impl_->mutex);
    impl_->link = link;
}

std::map<std::string, TunnelCount> Device::tunnels() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->tunnels;
}

uint64_t Device::lockdownRequests() const { return impl_->lockdownRequests.load(); }

#ifdef KESTRO_DEVICESIM_HAVE_SERVICES
DeviceServices& Device::services() { return *impl_->services; }
#endif

// ---------------------------------------------------------------------------
// Core

void Simulator::Core::changed() {
    { std::lock_guard lock(waitMutex); }
    waitCv.notify_all();
}

std::shared_ptr<Device> Simulator::Core::findById(uint32_t id) const {
    std::lock_guard lock(mutex);
    for (auto& d : devices)
        if (d->deviceId() == id) return d;
    return nullptr;
}

std::shared_ptr<Device> Simulator::Core::findByUdid(std::string_view udid) const {
    std::lock_guard lock(mutex);
    for (auto& d : devices)
        if (d->udid() == udid) return d;
    return nullptr;
}

Plist Simulator::Core::attachedRecord(const Device::Impl& d) const {
    Plist p = Plist::dict();
    p.setUint("ConnectionSpeed", 480000000)
        .set("ConnectionType", "USB")
        .setUint("DeviceID", d.id)
        .setUint("LocationID", 0x14100000u + d.id)
        .setUint("ProductID", 0x12a8)
        .set("SerialNumber", d.config.udid);
    return p;
}

const HostIdentity& Simulator::Core::host() {
    std::call_once(hostOnce, [this] { hostIdentity = std::make_unique<HostIdentity>(); });
    return *hostIdentity;
}

void Simulator::Core::provisionPairRecord(Device::Impl& d, const HostIdentity& host) {
    PairedHost paired{host.rootCertificate(), randomBytes(kEscrowBagSize)};
    Plist rec = host.pairRecord({.publicKey = d.identity->key(),
                                 .systemBuid = buid,
                                 .wifiAddress = d.wifiAddress,
                                 .escrowBag = paired.escrowBag});
    pairRecords[d.config.udid] = rec.toBinary();  // as the host library saves it
    std::lock_guard dl(d.mutex);
    d.trustedHosts[host.hostId()] = std::move(paired);
}

Simulator::Core::MuxOutcome Simulator::Core::handleMux(const mux::Header& h, std::string_view payload) {
    using mux::Request;
    MuxOutcome out;
    auto count = [&](Request r) { requests[size_t(r)]++; };
    auto result = [&](uint64_t n) { out.reply = mux::encodeResult(n, h.tag, h.version); };

    if (h.message != mux::PlistMessage) {
        count(Request::Malformed);
        result(mux::BadCommand);
        return out;
    }
    Plist req = Plist::parse(payload);
    auto type = req.string("MessageType");
    if (!type) {
        count(Request::Malformed);
        result(mux::BadCommand);
        return out;
    }
    Request r = mux::requestFromName(*type);
    count(r);
    switch (r) {
        case Request::ListDevices: {
            Plist list = Plist::array();
            {
                std::lock_guard lock(mutex);
                for (auto& d : devices) {
                    auto& impl = d->impl();
                    std::lock_guard dl(impl.mutex);
                    if (!impl.plugged) continue;
                    if (impl.flaky) {
                        bool show = impl.flakyShowNext;
                        impl.flakyShowNext = !show;
                        if (!show) continue;
                    }
                    Plist entry = Plist::dict();
                    entry.setUint("DeviceID", impl.id)
                        .set("MessageType", "Attached")
                        .set("Properties", attachedRecord(impl).release());
                    list.append(entry.release());
                }
            }
            Plist reply = Plist::dict();
            reply.set("DeviceList", list.release());
            out.reply = mux::encodePlistMessage(reply, h.tag, h.version);
            return out;
        }
        case Request::Listen:
            result(mux::Ok);
            out.listen = true;
            return out;
        case Request::Connect: {
            auto id = req.uint("DeviceID");
            auto portNumber = req.uint("PortNumber");
            if (!id || !portNumber || *id > UINT32_MAX) {
                result(mux::BadCommand);
                return out;
            }
            auto dev = findById(uint32_t(*id));
            if (!dev || !dev->plugged()) {
                result(mux::BadDevice);
                return out;
            }
            uint16_t port = mux::decodePort(*portNumber);
            auto& impl = dev->impl();
            std::string service;
            if (port == kLockdownPort) {
                std::lock_guard dl(impl.mutex);
                if (impl.refuseLockdown > 0) {
                    impl.refuseLockdown--;
                    result(mux::ConnectionRefused);
                    return out;
                }
                service = kTunnelLockdown;
            } else if (auto s = impl.claimPort(port)) {
                service = *s;
            } else {
                result(mux::ConnectionRefused);
                return out;
            }
            result(mux::Ok);
            out.tunnelDevice = dev;
            out.tunnelService = service;
            return out;
        }
        case Request::ReadPairRecord: {
            auto id = req.string("PairRecordID");
            if (!id) {
                result(mux::InvalidArgument);
                return out;
            }
            std::lock_guard lock(mutex);
            auto it = pairRecords.find(*id);
            if (it == pairRecords.end()) {
                result(mux::NoEntry);
                return out;
            }
            Plist reply = Plist::dict();
            reply.setData("PairRecordData", it->second);
            out.reply = mux::encodePlistMessage(reply, h.tag, h.version);
            return out;
        }
        case Request::SavePairRecord: {
            auto id = req.string("PairRecordID");
            auto data = req.data("PairRecordData");
            if (!id || !data || data->empty()) {
                result(mux::InvalidArgument);
                return out;
            }
            std::lock_guard lock(mutex);
            pairRecords[*id] = *data;
            if (auto devId = req.uint("DeviceID")) {
                for (auto& d : devices) {
                    if (d->deviceId() != *devId || d->udid() != *id) continue;
                    if (d->plugged() && server) server->postPaired(d->deviceId());
                }
            }
            result(mux::Ok);
            return out;
        }
        case Request::DeletePairRecord: {
            auto id = req.string("PairRecordID");
            if (!id) {
                result(mux::InvalidArgument);
                return out;
            }
            std::lock_guard lock(mutex);
            auto it = pairRecords.find(*id);
            if (it == pairRecords.end()) {
                result(mux::NoEntry);
            } else {
                pairRecords.erase(it);
                result(mux::Ok);
            }
            return out;
        }
        case Request::ReadBUID: {
            Plist reply = Plist::dict();
            reply.set("BUID", buid);
            out.reply = mux::encodePlistMessage(reply, h.tag, h.version);
            return out;
        }
        default:
            result(mux::BadCommand);
            return out;
    }
}

bool Simulator::Core::beginTunnel(const std::shared_ptr<Device>& device, const std::string& service, int fd) {
    auto& impl = device->impl();
    std::lock_guard tl(threadMutex);
    std::lock_guard dl(impl.mutex);
    if (stopping || !impl.plugged) return false;
    impl.tunnelFds.insert(fd);
    auto& t = impl.tunnels[service];
    t.open++;
    t.total++;
    liveThreads++;
    return true;
}

void Simulator::Core::endTunnel(const std::shared_ptr<Device>& device, const std::string& service, int fd) {
    auto& impl = device->impl();
    {
        std::lock_guard dl(impl.mutex);
        impl.tunnelFds.erase(fd);
        ::close(fd);
        impl.tunnels[service].open--;
    }
    changed();
    std::lock_guard tl(threadMutex);
    liveThreads--;
    threadCv.notify_all();
}

void Simulator::Core::launchTunnel(const std::shared_ptr<Device>& device, const std::string& service, int fd) {
    std::thread([this, device, service, fd] {
        runTunnel(device, service, fd);
        endTunnel(device, service, fd);
    }).detach();
}

namespace {

// Relays between the host's socket and the service's end of a socket pair,
// pacing the bytes to the link's bandwidth and adding its latency once per
// change of direction (one request/response turn).
void relayWithLink(int hostFd, int serviceFd, LinkModel link) {
    char buf[64 * 1024];
    pollfd fds[2] = {{hostFd, POLLIN, 0}, {serviceFd, POLLIN, 0}};
    int lastDirection = -1;
    auto budgetStart = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (lastDirection != i) {
                if (link.latency.count() > 0) std::this_thread::sleep_for(link.latency / 2);
                lastDirection = i;
            }
            if (link.bytesPerSecond) {
                sent += uint64_t(n);
                auto due = budgetStart + std::chrono::microseconds(sent * 1000000 / link.bytesPerSecond);
                std::this_thread::sleep_until(due);
            }
            int to = i == 0 ? serviceFd : hostFd;
            ssize_t off = 0;
            while (off < n) {
                ssize_t w = ::send(to, buf + off, size_t(n - off), MSG_NOSIGNAL);
                if (w <= 0) return;
                off += w;
            }
        }
    }
}

}  // namespace

void Simulator::Core::runTunnel(const std::shared_ptr<Device>& device, const std::string& service, int fd) {
    auto& impl = device->impl();
    if (service == kTunnelLockdown) {
        FdTransport transport(fd);
        LockdownSession session(impl, transport);
        session.run();
        return;
    }
#ifdef KESTRO_DEVICESIM_HAVE_SERVICES
    auto serve = [&](int serviceFd) {
        if (service == kServiceAfc)
            serveAfc(serviceFd, *impl.services, false);
        else if (service == kServiceAfc2)
            serveAfc(serviceFd, *impl.services, true);
        else if (service == kServiceInstallationProxy)
            serveInstallationProxy(serviceFd, *impl.services);
        else if (service == kServiceZipConduit)
            serveZipConduit(serviceFd, *impl.services);
        else if (service == kServiceHouseArrest)
            serveHouseArrest(serviceFd, *impl.services);
    };
    LinkModel link;
    {
        std::lock_guard dl(impl.mutex);
        link = impl.link;
    }
    if (!link.enabled()) {
        serve(fd);
        return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    std::thread server([&] {
        serve(pair[1]);
        ::shutdown(pair[1], SHUT_RDWR);
    });
    relayWithLink(fd, pair[0], link);
    ::shutdown(pair[0], SHUT_RDWR);
    server.join();
    ::close(pair[0]);
    ::close(pair[1]);
#else
    (void)fd;
#endif
}

// ---------------------------------------------------------------------------
// Simulator

Simulator::Simulator(SimulatorOptions options) : core_(std::make_shared<Core>()) {
    core_->options = options;
    core_->buid = randomUuid();
    if (options.dataDir.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "devicesim-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a data folder");
        core_->dataDir = tmpl;
        core_->ownDataDir = true;
    } else {
        core_->dataDir = options.dataDir;
        fs::create_directories(core_->dataDir);
    }
    core_->server = std::make_unique<MuxServer>(*core_, options.listen);
    core_->server->start();
}

Simulator::~Simulator() {
    core_->server->stop();  // the loop thread reads `server`: stop it before the reset
    core_->server.reset();
    {
        std::lock_guard tl(core_->threadMutex);
        core_->stopping = true;
    }
    {
        std::lock_guard lock(core_->mutex);
        for (auto& d : core_->devices) {
            auto& impl = d->impl();
            std::lock_guard dl(impl.mutex);
            for (int fd : impl.tunnelFds) ::shutdown(fd, SHUT_RDWR);
        }
    }
    {
        std::unique_lock tl(core_->threadMutex);
        core_->threadCv.wait(tl, [&] { return core_->liveThreads == 0; });
    }
    if (core_->ownDataDir) {
        std::error_code ec;
        fs::remove_all(core_->dataDir, ec);
    }
}

std::string Simulator::address() const { return core_->server->address(); }
const fs::path& Simulator::dataDir() const { return core_->dataDir; }

std::shared_ptr<Device> Simulator::addDevice(DeviceConfig config) {
    if (config.udid.empty()) config.udid = randomHex(40);
    if (auto err = checkUdid(config.udid)) throw std::invalid_argument(*err);
    auto impl = std::make_unique<Device::Impl>();
    impl->core = core_.get();
    impl->identity = std::make_unique<DeviceIdentity>(core_->options.deviceKeyBits);
    int major = std::atoi(config.productVersion.c_str());
    impl->majorVersion = major;
    impl->tls = impl->identity->makeServerContext(lockdownTlsVersion(major));
    impl->wifiAddress = macAddress();
    impl->bluetoothAddress = macAddress();
    std::string serial = randomHex(12);
    for (auto& ch : serial) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    impl->serialNumber = serial;
    std::string chip = randomBytes(8);
    std::memcpy(&impl->uniqueChipId, chip.data(), 6);
#ifdef KESTRO_DEVICESIM_HAVE_SERVICES
    fs::path root = core_->dataDir / config.udid;
    impl->services = std::make_unique<DeviceServices>(root / "Media", root / "afc2");
    impl->services->setProductVersion(config.productVersion);
    impl->services->setDeviceModel(config.productType);
    impl->services->setSystemApps(stockSystemApps(config.productVersion));
#endif
    impl->config = config;
    const HostIdentity* host = config.trust == Trust::Trusted ? &core_->host() : nullptr;

    std::lock_guard lock(core_->mutex);
    if (core_->idByUdid.count(config.udid)) throw std::invalid_argument("duplicate UDID " + config.udid);
    impl->id = core_->nextId++;
    core_->idByUdid[config.udid] = impl->id;
    impl->trust = config.trust;
    auto dev = std::shared_ptr<Device>(new Device(std::move(impl)));
    core_->devices.push_back(dev);
    if (host) core_->provisionPairRecord(dev->impl(), *host);
    if (config.plugged) {
        std::lock_guard dl(dev->impl().mutex);
        dev->impl().plugged = true;
        Plist p = Plist::dict();
        p.setUint("DeviceID", dev->impl().id)
            .set("MessageType", "Attached")
            .set("Properties", core_->attachedRecord(dev->impl()).release());
        core_->server->postAttached(dev->impl().id, mux::encodePlistMessage(p, 0));
    }
    return dev;
}

std::shared_ptr<Device> Simulator::device(std::string_view udid) const { return core_->findByUdid(udid); }

std::vector<std::shared_ptr<Device>> Simulator::devices() const {
    std::lock_guard lock(core_->mutex);
    return core_->devices;
}

std::vector<std::string> Simulator::pluggedUdids() const {
    std::vector<std::string> out;
    for (auto& d : devices())
        if (d->plugged()) out.push_back(d->udid());
    return out;
}

bool Simulator::plug(std::string_view udid) {
    std::lock_guard lock(core_->mutex);
    for (auto& d : core_->devices) {
        if (d->udid() != udid) continue;
        auto& impl = d->impl();
        std::lock_guard dl(impl.mutex);
        if (!impl.plugged) {
            impl.plugged = true;
            impl.flakyShowNext = true;
            Plist p = Plist::dict();
            p.setUint("DeviceID", impl.id)
                .set("MessageType", "Attached")
                .set("Properties", core_->attachedRecord(impl).release());
            core_->server->postAttached(impl.id, mux::encodePlistMessage(p, 0));
        }
        return true;
    }
    return false;
}

bool Simulator::unplug(std::string_view udid) {
    std::lock_guard lock(core_->mutex);
    for (auto& d : core_->devices) {
        if (d->udid() != udid) continue;
        auto& impl = d->impl();
        std::lock_guard dl(impl.mutex);
        if (impl.plugged) {
            impl.plugged = false;
            impl.servicePorts.clear();
            impl.portOrder.clear();
            // The cable is gone: every connection to the device ends.
            for (int fd : impl.tunnelFds) ::shutdown(fd, SHUT_RDWR);
            core_->server->postDetached(impl.id);
        }
        return true;
    }
    return false;
}

std::string Simulator::systemBuid() const { return core_->buid; }

std::optional<std::string> Simulator::pairRecord(std::string_view udid) const {
    std::lock_guard lock(core_->mutex);
    auto it = core_->pairRecords.find(udid);
    if (it == core_->pairRecords.end()) return std::nullopt;
    return it->second;
}

void Simulator::setPairRecord(std::string_view udid, std::string bytes) {
    std::lock_guard lock(core_->mutex);
    core_->pairRecords[std::string(udid)] = std::move(bytes);
}

bool Simulator::deletePairRecord(std::string_view udid) {
    std::lock_guard lock(core_->mutex);
    auto it = core_->pairRecords.find(udid);
    if (it == core_->pairRecords.end()) return false;
    core_->pairRecords.erase(it);
    return true;
}

Stats Simulator::stats() const {
    Stats s;
    s.muxConnectionsTotal = core_->muxTotal.load();
    s.muxConnectionsOpen = core_->muxOpen.load();
    s.muxListeners = core_->muxListeners.load();
    for (size_t i = 0; i < core_->requests.size(); ++i) {
        uint64_t n = core_->requests[i].load();
        if (n) s.muxRequests[mux::requestName(mux::Request(i))] = n;
    }
    for (auto& d : devices()) {
        for (auto& [name, t] : d->tunnels()) {
            auto& sum = s.tunnels[name];
            sum.open += t.open;
            sum.total += t.total;
        }
    }
    return s;
}

bool Simulator::waitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred(stats())) return true;
        std::unique_lock lock(core_->waitMutex);
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return pred(stats());
        core_->waitCv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
}

bool Simulator::waitForQuiet(std::chrono::milliseconds timeout) const {
    return waitFor(
        [](const Stats& s) {
            if (s.muxConnectionsOpen != s.muxListeners) return false;
            for (auto& [name, t] : s.tunnels)
                if (t.open) return false;
            return true;
        },
        timeout);
}

}  // namespace devicesim
