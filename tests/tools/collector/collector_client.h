// Client side of the collector tests: request bodies laid out byte for byte as the
// library's upload builds them, sent with libcurl, and zip archives made with minizip.
#ifndef WCRASH_TESTS_COLLECTOR_CLIENT_H
#define WCRASH_TESTS_COLLECTOR_CLIENT_H

#include <curl/curl.h>
#include <zip.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wcrash_test {

inline const std::string kLibraryBoundary = "----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$";

// Field parts in key order, then the file part without a Content-Type line, then the
// closing delimiter: the library's multipart/form-data body.
inline std::string libraryBody(const std::map<std::string, std::string>& fields, const std::string& fileName,
                               const std::string& data) {
    const std::string delimiter = "--" + kLibraryBoundary + "\r\n";
    std::string body;
    for (const auto& [key, value] : fields) {
        body += delimiter + "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n";
    }
    body += delimiter + "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"\r\n\r\n";
    body += data;
    body += "\r\n--" + kLibraryBoundary + "--\r\n";
    return body;
}

struct HttpAnswer {
    long status = 0;  // 0: no answer
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case

    std::string header(const std::string& lowerCaseName) const {
        const auto found = headers.find(lowerCaseName);
        return found == headers.end() ? std::string() : found->second;
    }
};

namespace detail {
inline size_t collectBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}
inline size_t collectHeader(char* data, size_t size, size_t count, void* target) {
    std::string line(data, size * count);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
        (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
    }
    return size * count;
}
}  // namespace detail

// One request with a 10-second limit. `body` null means GET; `fromAddress` (a loopback
// address such as 127.0.0.7) is the address the connection comes from, when not the default.
inline HttpAnswer request(const std::string& url, const std::string* body, std::vector<std::string> headerLines = {},
                          const std::string& fromAddress = {}) {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    if (!curl) return answer;
    curl_slist* headers = nullptr;
    for (const auto& line : headerLines) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, detail::collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, detail::collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    const std::string from = "host!" + fromAddress;
    if (!fromAddress.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, from.c_str());
    if (body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

inline HttpAnswer get(const std::string& url, std::vector<std::string> headerLines = {}) {
    return request(url, nullptr, std::move(headerLines));
}

// Posts as the library does: its two fixed headers and its body.
inline HttpAnswer postLikeLibrary(const std::string& url, const std::map<std::string, std::string>& fields,
                                  const std::string& fileName, const std::string& data,
                                  std::vector<std::string> extraHeaders = {}, const std::string& fromAddress = {}) {
    const std::string body = libraryBody(fields, fileName, data);
    extraHeaders.insert(extraHeaders.begin(), {"Content-Type: multipart/form-data; boundary=" + kLibraryBoundary,
                                               "User-Agent: mymain"});
    return request(url, &body, extraHeaders, fromAddress);
}

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A zip archive of the given entries, deflated, made by minizip's writer in `scratch`.
inline std::string makeZip(const std::filesystem::path& scratch,
                           const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::filesystem::path path = scratch / "made.zip";
    zipFile zip = zipOpen(path.string().c_str(), APPEND_STATUS_CREATE);
    if (!zip) return {};
    for (const auto& [name, content] : entries) {
        zip_fileinfo info{};
        zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION);
        zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size()));
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
    std::string bytes = readBytes(path);
    std::filesystem::remove(path);
    return bytes;
}

inline std::string deviceInfo(const std::string& cpu = "GenuineIntel") {
    return "cpu_freq=2904\ncpu_model=Test CPU\ncpu_vendor=" + cpu +
           "\ngpu_model=Test GPU\ngpu_vendor=unkown\nhd_serail=WD-1234\nmac_address=00-11-22-33-44-55\n"
           "os_version=WV_WIN10\nprocess_number=8\ntotal_mem=16384MB\ntimestamp=123456\nused_mem=8000MB\n"
           "avl_mem=8384MB\napp_mem=42MB\n";
}

// A script report as the library packs it: slot s's .di and .script entries.
inline std::string scriptReport(const std::filesystem::path& scratch, int slot, const std::string& script,
                                const std::string& cpu = "GenuineIntel") {
    const std::string stem = "myscript" + std::to_string(slot);
    return makeZip(scratch, {{stem + ".di", deviceInfo(cpu)}, {stem + ".script", script}});
}

}  // namespace wcrash_test

#endif
