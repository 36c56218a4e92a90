// The display adapter's description and name, and the network adapters' hardware addresses.
// One implementation per system: display_network_posix.cpp and display_network_win32.cpp.
#ifndef WCRASHHANDLER_PLATFORM_DISPLAY_NETWORK_H
#define WCRASHHANDLER_PLATFORM_DISPLAY_NETWORK_H

#include <cstdint>
#include <string>
#include <vector>

namespace wcrash {
namespace platform {

// An adapter's hardware address as the system hands it over: up to eight bytes, the rest zero.
struct AdapterAddress {
    uint8_t  bytes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint32_t length = 0;
};

// Display device 0 as the system describes it. On Windows both texts are the adapter's
// DeviceString, which names the adapter with its maker ("NVIDIA GeForce GTX 1060"); where the
// maker and the device are named apart, the description holds both and the name the device alone.
struct DisplayAdapter {
    std::string description;
    std::string name;
};

class DisplayNetwork {
public:
    DisplayNetwork() = default;
    DisplayNetwork(const DisplayNetwork&) = delete;
    DisplayNetwork& operator=(const DisplayNetwork&) = delete;
    virtual ~DisplayNetwork() = default;

    // Both texts empty when there is no display device or the query fails.
    virtual DisplayAdapter displayAdapter() = 0;
    // The IPv4 adapters in the system's order; false when the query fails.
    virtual bool adapterAddresses(std::vector<AdapterAddress>& adapters) = 0;
};

DisplayNetwork& systemDisplayNetwork();

}  // namespace platform
}  // namespace wcrash

#endif
