// The report controller: one per process, reached through getInstance().
#ifndef WCRASHHANDLER_MYCRASHHANDLER_H
#define WCRASHHANDLER_MYCRASHHANDLER_H

#include <WCrashHandler/WCrashExport.h>
#include <WCrashHandler/WCrashTypes.h>

#if defined(_WIN32)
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

class WCRASH_API MyCrashHandler {
public:
    static MyCrashHandler* getInstance();
    virtual ~MyCrashHandler();

    void        setParam(const std::string& key, const std::string& value);
    std::string getParam(const std::string& key);
    StringMap   getUploadParam();
    void        setUploadURL(const std::string& url);
    std::string getUploadURL();
    void        setCrashCallback(CrashCallback callback);

    // exceptionInfo, when given, points to an EXCEPTION_POINTERS.
    void        dumpDeviceInfo(const std::string& path, void* exceptionInfo = nullptr);
    void        dumpUploadInfo(const std::string& path);
    void        setStackFileData(const char* data, int size);
    bool        dumpScriptError(const char* data, int size);
    bool        dumpScriptErrorWithErrorType(const char* data, int size, const char* errorType);
    bool        uploadDumpInfo(const std::string& zipPath, const StringMap& params, const StringList& files);
    bool        startMarrowfinch();

private:
    MyCrashHandler();
    MyCrashHandler(const MyCrashHandler&) = delete;
    MyCrashHandler& operator=(const MyCrashHandler&) = delete;

    void collectDeviceInfo();
    bool captureScriptError(const char* data, int size, const std::string& errorType);

    CrashCallback crashCallback;
    StringMap     deviceInfoMap;
    StringMap     paramMap;
    int           stackFileIndex;
    std::string   uploadURL;
};

#endif
