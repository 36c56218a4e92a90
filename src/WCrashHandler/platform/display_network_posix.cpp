#include "platform/display_network.h"

#include "platform/file_system.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {
#include <pci/pci.h>
}

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace wcrash {
namespace platform {

namespace {

const char kPciDevices[] = "/sys/bus/pci/devices";

// sysfs writes these numbers as "0x" and hex digits.
bool readHexFile(const std::string& path, unsigned long& value) {
    StdioFile file = openStdioFile(path, "r");
    if (!file) return false;
    char text[32] = {};
    if (!std::fgets(text, sizeof text, file.get())) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, 16);
    return errno == 0 && end != text;
}

// libpci's default handlers print and exit; the library does neither. libpci's callback
// type is a C variadic function, so these must be too.
void quietPciMessage(char*, ...) {}  // NOLINT(cert-dcl50-cpp)
PCI_NONRET void pciError(char*, ...) {  // NOLINT(cert-dcl50-cpp)
    // Only reached for a fatal allocation failure inside libpci, which cannot be recovered.
    std::abort();
}

// The maker and device as the local ID database names them: the description "maker device",
// the name the device alone. Only the local database: no network lookups, no udev.
DisplayAdapter pciDisplayAdapter(unsigned long vendor, unsigned long device) {
    DisplayAdapter adapter;
    const std::unique_ptr<struct pci_access, void (*)(struct pci_access*)> owner(pci_alloc(), pci_cleanup);
    struct pci_access* access = owner.get();
    if (!access) return adapter;
    access->error = pciError;
    access->warning = quietPciMessage;
    access->debug = quietPciMessage;
    const auto lookup = [&](int what) {
        char name[256] = {};
        const char* found = pci_lookup_name(access, name, static_cast<int>(sizeof name),
                                            what | PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB,
                                            static_cast<int>(vendor), static_cast<int>(device));
        return found ? std::string(found) : std::string();
    };
    adapter.description = lookup(PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE);
    if (!adapter.description.empty()) adapter.name = lookup(PCI_LOOKUP_DEVICE);
    return adapter;
}

class PosixDisplayNetwork final : public DisplayNetwork {
public:
    // The first display-class PCI device in address order stands for display device 0.
    DisplayAdapter displayAdapter() override {
        std::vector<std::string> slots;
        DirectoryListing listing(std::string(kPciDevices) + "/*.*");
        DirectoryEntry entry;
        while (listing.next(entry)) {
            if (entry.name != "." && entry.name != "..") slots.push_back(entry.name);
        }
        std::sort(slots.begin(), slots.end());
        for (const std::string& slot : slots) {
            const std::string base = std::string(kPciDevices) + "/" + slot + "/";
            unsigned long deviceClass = 0, vendor = 0, device = 0;
            if (!readHexFile(base + "class", deviceClass) || (deviceClass >> 16) != 0x03) continue;
            if (!readHexFile(base + "vendor", vendor) || !readHexFile(base + "device", device)) return DisplayAdapter();
            return pciDisplayAdapter(vendor, device);
        }
        return DisplayAdapter();
    }

    // Interfaces in getifaddrs order that carry an IPv4 address, each once, with the hardware
    // address of their packet entry (none for interfaces without one).
    bool adapterAddresses(std::vector<AdapterAddress>& adapters) override {
        struct ifaddrs* raw = nullptr;
        if (::getifaddrs(&raw) != 0) return false;
        const std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> owner(raw, ::freeifaddrs);
        const struct ifaddrs* list = raw;
        std::vector<std::string> names;
        for (const struct ifaddrs* item = list; item; item = item->ifa_next) {
            if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET || !item->ifa_name) continue;
            if (std::find(names.begin(), names.end(), item->ifa_name) == names.end()) names.emplace_back(item->ifa_name);
        }
        adapters.clear();
        for (const std::string& name : names) {
            AdapterAddress adapter;
            for (const struct ifaddrs* item = list; item; item = item->ifa_next) {
                if (!item->ifa_addr || item->ifa_addr->sa_family != AF_PACKET || !item->ifa_name ||
                    name != item->ifa_name) {
                    continue;
                }
                struct sockaddr_ll link;
                std::memcpy(&link, item->ifa_addr, sizeof link);
                const size_t length = std::min<size_t>(link.sll_halen, sizeof adapter.bytes);
                std::memcpy(adapter.bytes, link.sll_addr, length);
                adapter.length = static_cast<uint32_t>(length);
                break;
            }
            adapters.push_back(adapter);
        }
        return true;
    }
};

}  // namespace

DisplayNetwork& systemDisplayNetwork() {
    static PosixDisplayNetwork displayNetwork;
    return displayNetwork;
}

}  // namespace platform
}  // namespace wcrash
