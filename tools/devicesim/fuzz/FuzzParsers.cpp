// libFuzzer target for the usbmuxd and lockdownd request handling of the
// simulator. The first input byte chooses the protocol; the rest is the byte
// stream a client would send.

#include "tools/devicesim/Internal.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

using namespace devicesim;

namespace {

// The client's bytes in, replies dropped. TLS is pretended, so that the
// requests of a running session are reached as well.
class MemoryTransport : public Transport {
public:
    MemoryTransport(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool readExact(void* buf, size_t n) override {
        if (size_ - pos_ < n) return false;
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool writeAll(const void*, size_t) override { return true; }
    bool startTls(SSL_CTX*, X509*) override { return tls_ = true; }
    bool stopTls() override {
        tls_ = false;
        return true;
    }
    bool tlsActive() const override { return tls_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool tls_ = false;
};

struct World {
    std::unique_ptr<Simulator> sim;
    std::shared_ptr<Device> stock, jailbroken;
    World() {
        SimulatorOptions o;
        o.listen = "UNIX:/tmp/devicesim-fuzz-" + std::to_string(::getpid()) + ".sock";
        o.deviceKeyBits = 1024;
        sim = std::make_unique<Simulator>(o);
        stock = sim->addDevice({.udid = "0123456789abcdef0123456789abcdef01234567"});
        DeviceConfig c;
        c.udid = "00008030-001A2B3C4D5E6F70";
        c.productVersion = "6.1.3";
        c.jailbroken = true;
        jailbroken = sim->addDevice(c);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    if (size < 1) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    auto& core = world.sim->core();

    if (mode % 2 == 0) {
        // usbmuxd: consecutive messages until the framing breaks.
        while (size >= mux::kHeaderSize) {
            mux::Header h;
            if (!mux::decodeHeader(data, h)) break;
            if (h.length > size) break;
            std::string_view payload(reinterpret_cast<const char*>(data) + mux::kHeaderSize, h.length - mux::kHeaderSize);
            auto out = core.handleMux(h, payload);
            if (out.reply.size() < mux::kHeaderSize) __builtin_trap();
            data += h.length;
            size -= h.length;
        }
        return 0;
    }
    // lockdownd: one connection's stream on one of the two devices.
    auto& dev = (mode & 2 ? world.jailbroken : world.stock)->impl();
    {
        std::lock_guard lock(dev.mutex);
        dev.trustedHosts.clear();
        dev.trust = Trust(mode / 4 % 4);
    }
    MemoryTransport transport(data, size);
    LockdownSession session(dev, transport);
    session.run();
    return 0;
}
