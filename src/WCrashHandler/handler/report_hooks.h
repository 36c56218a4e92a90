// What parts of the library above the controller add to its reports, registered by them so
// that the controller needs none of their headers: the crash guard follows the parameters,
// the privacy setting shapes the device entries of every report.
#ifndef WCRASHHANDLER_HANDLER_REPORT_HOOKS_H
#define WCRASHHANDLER_HANDLER_REPORT_HOOKS_H

#include <WCrashHandler/WCrashTypes.h>

namespace wcrash {
namespace handler {

using ParametersObserver = void (*)(const StringMap& params);
using DeviceInfoPresenter = StringMap (*)(const StringMap& entries);
using PresentationObserver = void (*)();

// One of each; a later registration replaces an earlier one, null removes it.
void setParametersObserver(ParametersObserver observer);
void setDeviceInfoPresenter(DeviceInfoPresenter presenter);
// Told when the presenter would now show the device entries otherwise (the privacy setting
// changed), so that the crash guard renders its prepared device lines again.
void setPresentationObserver(PresentationObserver observer);
void notifyPresentationChanged();

// The controller's parameters as they now stand, to the observer if there is one.
void notifyParametersChanged(const StringMap& params);
// The device entries as a device dump carries them: through the presenter, else unchanged.
StringMap presentDeviceInfo(const StringMap& entries);

}  // namespace handler
}  // namespace wcrash

#endif
