// The report controller: one per process, reached through getInstance().
#ifndef WCRASHHANDLER_MYCRASHHANDLER_H
#define WCRASHHANDLER_MYCRASHHANDLER_H

#include <WCrashHandler/WCrashExport.h>
#include <WCrashHandler/WCrashTypes.h>

#if defined(_WIN32)
// winsock2.h first: windows.h would otherwise bring the old winsock.h, and curl.h's winsock2.h
// (through MyNetworkHttpMgr.h) then warns, an error in a host built with -Werror.
#  include <winsock2.h>
#  include <windows.h>
#else
#  include <cstdint>
// The two exception records that dumpDeviceInfo reads, with the Windows member names and
// order, so that host code reads the same on every platform.
struct EXCEPTION_RECORD {
    uint32_t          ExceptionCode;
    uint32_t          ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void*             ExceptionAddress;
};
struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    void*             ContextRecord;
};
#endif

class WCRASH_CLASS MyCrashHandler {
public:
    WCRASH_API static MyCrashHandler* getInstance();
    WCRASH_API virtual ~MyCrashHandler();

    WCRASH_API void        setParam(const std::string& key, const std::string& value);
    WCRASH_API std::string getParam(const std::string& key);
    WCRASH_API StringMap   getUploadParam();
    WCRASH_API void        setUploadURL(const std::string& url);
    WCRASH_API std::string getUploadURL();
    WCRASH_API void        setCrashCallback(CrashCallback callback);

    // exceptionInfo, when given, points to an EXCEPTION_POINTERS.
    WCRASH_API void        dumpDeviceInfo(const std::string& path, void* exceptionInfo = nullptr);
    WCRASH_API void        dumpUploadInfo(const std::string& path);
    WCRASH_API void        setStackFileData(const char* data, int size);
    WCRASH_API bool        dumpScriptError(const char* data, int size);
    WCRASH_API bool        dumpScriptErrorWithErrorType(const char* data, int size, const char* errorType);
    WCRASH_API bool        uploadDumpInfo(const std::string& zipPath, const StringMap& params, const StringList& files);
    WCRASH_API bool        startMarrowfinch();

    // The folder for everything the library writes, created with its parents; empty: back to
    // "CrashDump" below the working directory (the default). Only before the library has used
    // a folder: false, and nothing changed, once another is in use or when it cannot be made.
    WCRASH_API static bool setReportDirectory(const std::string& path);

private:
    WCRASH_LOCAL MyCrashHandler();
    MyCrashHandler(const MyCrashHandler&) = delete;
    MyCrashHandler& operator=(const MyCrashHandler&) = delete;

    WCRASH_LOCAL void collectDeviceInfo();
    WCRASH_LOCAL bool captureScriptError(const char* data, int size, const std::string& errorType);

    CrashCallback crashCallback;
    StringMap     deviceInfoMap;
    StringMap     paramMap;
    int           stackFileIndex;
    std::string   uploadURL;
};

#endif
