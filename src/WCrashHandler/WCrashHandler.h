// Everything a host needs: the report controller, the utilities and the upload manager.
#ifndef WCRASHHANDLER_WCRASHHANDLER_H
#define WCRASHHANDLER_WCRASHHANDLER_H

#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyCrashGuard.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>

#endif
