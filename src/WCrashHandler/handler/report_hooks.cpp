#include "handler/report_hooks.h"

#include <atomic>

namespace wcrash {
namespace handler {

namespace {

// Atomic: a host may set parameters on one thread while it installs the guard on another.
std::atomic<ParametersObserver>  g_parametersObserver{nullptr};
std::atomic<DeviceInfoPresenter> g_deviceInfoPresenter{nullptr};
std::atomic<PresentationObserver> g_presentationObserver{nullptr};

}  // namespace

void setParametersObserver(ParametersObserver observer) {
    g_parametersObserver.store(observer);
}

void setDeviceInfoPresenter(DeviceInfoPresenter presenter) {
    g_deviceInfoPresenter.store(presenter);
}

void setPresentationObserver(PresentationObserver observer) {
    g_presentationObserver.store(observer);
}

void notifyPresentationChanged() {
    if (const PresentationObserver observer = g_presentationObserver.load()) observer();
}

void notifyParametersChanged(const StringMap& params) {
    if (const ParametersObserver observer = g_parametersObserver.load()) observer(params);
}

StringMap presentDeviceInfo(const StringMap& entries) {
    const DeviceInfoPresenter presenter = g_deviceInfoPresenter.load();
    return presenter ? presenter(entries) : entries;
}

}  // namespace handler
}  // namespace wcrash
