// The upload manager: one per process, reached through getInstance().
#ifndef WCRASHHANDLER_MYNETWORKHTTPMGR_H
#define WCRASHHANDLER_MYNETWORKHTTPMGR_H

#include <WCrashHandler/WCrashExport.h>
#include <WCrashHandler/WCrashTypes.h>

// libcurl is inside the library; a host that never includes its headers still names the
// header list type, and one that does gets the same struct.
struct curl_slist;

class WCRASH_CLASS MyNetworkHttpMgr {
public:
    WCRASH_API static MyNetworkHttpMgr* getInstance();
    WCRASH_API virtual ~MyNetworkHttpMgr();

    WCRASH_API bool init();
    // Appends the fixed request headers; the list belongs to the caller (curl_slist_free_all).
    WCRASH_API bool getMyHeader(curl_slist*& list);
    WCRASH_API static std::string setParamForURL(const std::string& url, const StringMap& params);
    // The body is allocated with new[]; the caller releases it with delete[].
    WCRASH_API static bool encodeMultipartFormData(const char* data, unsigned int size, const char* fileName,
                                                   const StringMap& fields, char*& out, unsigned int& outSize);
    WCRASH_API int postFileData(const std::string& url, const StringMap& query, const void* data, unsigned int size,
                                const char* filePath, const StringMap& fields, void (*callback)(const char*, int));
    WCRASH_API int postFileData(const std::string& url, const StringMap& query, const void* data, unsigned int size,
                                const char* filePath, const StringMap& fields,
                                std::function<void(const char*, int)> callback);
    // The proxy for every upload of the process: a URL as libcurl takes it, "" for none, null
    // for the default again (Windows: the user's proxy settings; elsewhere libcurl's
    // environment variables).
    WCRASH_API static void setProxy(const char* url);

private:
    WCRASH_LOCAL MyNetworkHttpMgr();
    MyNetworkHttpMgr(const MyNetworkHttpMgr&) = delete;
    MyNetworkHttpMgr& operator=(const MyNetworkHttpMgr&) = delete;

    StringList headerLines;
};

#endif
