// The display adapter's description and the network adapters' hardware addresses.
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

class DisplayNetwork {
public:
    DisplayNetwork() = default;
    DisplayNetwork(const DisplayNetwork&) = delete;
    DisplayNetwork& operator=(const DisplayNetwork&) = delete;
    virtual ~DisplayNetwork() = default;

    // The description of display device 0; empty when there is none or the query fails.
    virtual std::string displayDescription() = 0;
    // The IPv4 adapters in the system's order; false when the query fails.
    virtual bool adapterAddresses(std::vector<AdapterAddress>& adapters) = 0;
};

DisplayNetwork& systemDisplayNetwork();

}  // namespace platform
}  // namespace wcrash

#endif
