#include "platform/display_network.h"

#include <winsock2.h>
#include <windows.h>

#include <iphlpapi.h>

#include <algorithm>
#include <cstring>

namespace wcrash {
namespace platform {

namespace {

// Frees a GetAdaptersAddresses buffer taken from the process heap.
class HeapBuffer {
public:
    explicit HeapBuffer(ULONG size) : memory_(HeapAlloc(GetProcessHeap(), 0, size)) {}
    ~HeapBuffer() {
        if (memory_) HeapFree(GetProcessHeap(), 0, memory_);
    }
    HeapBuffer(const HeapBuffer&) = delete;
    HeapBuffer& operator=(const HeapBuffer&) = delete;
    void* get() const { return memory_; }

private:
    void* memory_;
};

class Win32DisplayNetwork final : public DisplayNetwork {
public:
    DisplayAdapter displayAdapter() override {
        DISPLAY_DEVICEA device;
        ZeroMemory(&device, sizeof device);
        device.cb = sizeof device;  // 424
        // The result is not needed: on failure the zeroed structure reads as no description.
        EnumDisplayDevicesA(nullptr, 0, &device, 0);
        const char* text = device.DeviceString;
        const size_t length = static_cast<size_t>(
            std::find(text, text + sizeof device.DeviceString, '\0') - text);
        // DISPLAY_DEVICE has no separate model: its DeviceString is the adapter's own name.
        DisplayAdapter adapter;
        adapter.description.assign(text, length);
        adapter.name = adapter.description;
        return adapter;
    }

    bool adapterAddresses(std::vector<AdapterAddress>& adapters) override {
        ULONG size = 376;
        const ULONG first = GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &size);
        HeapBuffer buffer(first == ERROR_BUFFER_OVERFLOW ? size : 0);
        auto* list = static_cast<IP_ADAPTER_ADDRESSES*>(first == ERROR_BUFFER_OVERFLOW ? buffer.get() : nullptr);
        if (GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &size) != NO_ERROR) return false;
        adapters.clear();
        for (const IP_ADAPTER_ADDRESSES* item = list; item; item = item->Next) {
            AdapterAddress adapter;
            std::memcpy(adapter.bytes, item->PhysicalAddress, sizeof adapter.bytes);
            adapter.length = item->PhysicalAddressLength;
            adapters.push_back(adapter);
        }
        return true;
    }
};

}  // namespace

DisplayNetwork& systemDisplayNetwork() {
    static Win32DisplayNetwork displayNetwork;
    return displayNetwork;
}

}  // namespace platform
}  // namespace wcrash
