// The upload manager: one per process, reached through getInstance().
#ifndef WCRASHHANDLER_MYNETWORKHTTPMGR_H
#define WCRASHHANDLER_MYNETWORKHTTPMGR_H

#include <WCrashHandler/WCrashExport.h>
#include <WCrashHandler/WCrashTypes.h>

#include <curl/curl.h>

class WCRASH_API MyNetworkHttpMgr {
public:
    static MyNetworkHttpMgr* getInstance();
    virtual ~MyNetworkHttpMgr();

    bool init();
    // Appends the fixed request headers; the list belongs to the caller (curl_slist_free_all).
    bool getMyHeader(curl_slist*& list);
    static std::string setParamForURL(const std::string& url, const StringMap& params);
    // The body is allocated with new[]; the caller releases it with delete[].
    static bool encodeMultipartFormData(const char* data, unsigned int size, const char* fileName,
                                        const StringMap& fields, char*& out, unsigned int& outSize);
    int postFileData(const std::string& url, const StringMap& query, const void* data, unsigned int size,
                     const char* filePath, const StringMap& fields, void (*callback)(const char*, int));
    int postFileData(const std::string& url, const StringMap& query, const void* data, unsigned int size,
                     const char* filePath, const StringMap& fields,
                     std::function<void(const char*, int)> callback);

private:
    MyNetworkHttpMgr();
    MyNetworkHttpMgr(const MyNetworkHttpMgr&) = delete;
    MyNetworkHttpMgr& operator=(const MyNetworkHttpMgr&) = delete;

    StringList headerLines;
};

#endif
