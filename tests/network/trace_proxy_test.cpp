// The process-wide trace switch and proxy setting, as a host sees them through the library:
// what reaches standard output and standard error with the trace on and off (query values and
// credentials masked), and which road an upload takes with a proxy given, none, or the default
// (the environment; on Windows also the user's proxy settings in the registry).
#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>
#include <WCrashHandler/wcrash.h>

#include "support/captured_output.h"
#include "support/counting_proxy.h"
#include "support/raw_http_sink.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#endif

using wcrash_test::writeFile;

namespace {

// Sets or clears an environment variable for this process and puts it back afterwards.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (old) old_ = old;
        set(value);
    }
    ~EnvironmentVariable() { set(had_ ? old_.c_str() : nullptr); }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    void set(const char* value) {
#if defined(_WIN32)
        _putenv_s(name_.c_str(), value ? value : "");
        SetEnvironmentVariableA(name_.c_str(), value);
#else
        if (value) {
            setenv(name_.c_str(), value, 1);
        } else {
            unsetenv(name_.c_str());
        }
#endif
    }

    std::string name_;
    bool        had_ = false;
    std::string old_;
};

// No proxy from the environment unless a case sets one, whatever the machine has.
struct NoProxyEnvironment {
    EnvironmentVariable http{"http_proxy", nullptr};
    EnvironmentVariable httpUpper{"HTTP_PROXY", nullptr};
    EnvironmentVariable all{"all_proxy", nullptr};
    EnvironmentVariable allUpper{"ALL_PROXY", nullptr};
    EnvironmentVariable no{"no_proxy", nullptr};
    EnvironmentVariable noUpper{"NO_PROXY", nullptr};
};

class TraceProxyTest : public wcrash_test::ScratchDirTest {
protected:
    void TearDown() override {
        wcrash_set_trace(1);
        wcrash_set_proxy(nullptr);
        ScratchDirTest::TearDown();
    }
};

// --- trace ------------------------------------------------------------------------------------

const char kSecretQuery[] = "/upload?token=s3cr3t-t0ken&app=game-key";

struct TraceRun {
    int         result = -1;
    std::string out;
    std::string err;
    std::string requestHead;  // as the server got it
};

enum class Caller { PostFileData, CSend, ZipTo };

TraceRun runTraced(Caller caller, const std::string& url, wcrash_test::RawHttpSink* sink) {
    TraceRun run;
    writeFile("report.zip", "archive bytes");
    {
        wcrash_test::CapturedOutput captured;
        if (caller == Caller::PostFileData) {
            const std::string data = "archive bytes";
            run.result = MyNetworkHttpMgr::getInstance()->postFileData(
                url, {}, data.data(), static_cast<unsigned int>(data.size()), "report.zip", {{"build", "7"}}, nullptr);
        } else if (caller == Caller::CSend) {
            int status = 0;
            run.result = wcrash_send(url.c_str(), "report.zip", nullptr, 0, &status);
        } else {
            run.result = MyExceptUtils::zipTo("packed.zip", {"report.zip"}, ".") ? 0 : -1;
        }
        captured.finish();
        run.out = captured.standardOutput();
        run.err = captured.standardError();
    }
    if (sink) run.requestHead = sink->request().head;
    return run;
}

TEST_F(TraceProxyTest, TraceOffSilencesEveryLineOfTheLibraryAndOfLibcurl) {
    const NoProxyEnvironment environment;
    for (const Caller caller : {Caller::PostFileData, Caller::CSend, Caller::ZipTo}) {
        SCOPED_TRACE(static_cast<int>(caller));
        for (const int on : {1, 0}) {
            SCOPED_TRACE(on ? "trace on" : "trace off");
            ASSERT_EQ(wcrash_set_trace(on), WCRASH_OK);
            EXPECT_EQ(MyExceptUtils::isTraceOn(), on == 1);
            wcrash_test::RawHttpSink sink;
            const bool uploads = caller != Caller::ZipTo;
            const TraceRun run = runTraced(caller, sink.url(kSecretQuery), uploads ? &sink : nullptr);
            EXPECT_EQ(run.result, 0);
            if (uploads) {
                EXPECT_NE(run.requestHead.find("POST /upload?token=s3cr3t-t0ken&app=game-key HTTP/1.1"),
                          std::string::npos)
                    << run.requestHead;
            }
            if (!on) {
                EXPECT_EQ(run.out, "");
                EXPECT_EQ(run.err, "");
                continue;
            }
            // Trace on: the lines as before, only the query's values masked.
            if (caller == Caller::ZipTo) {
                EXPECT_NE(run.out.find("zipTo success \n"), std::string::npos) << run.out;
                continue;
            }
            if (caller == Caller::PostFileData) {
                EXPECT_NE(run.out.find("newUrl = " + sink.url("/upload?token=***&app=***") + "\n"), std::string::npos)
                    << run.out;
                EXPECT_NE(run.out.find("upload success\n"), std::string::npos) << run.out;
                EXPECT_NE(run.err.find("> POST /upload?token=***&app=*** HTTP/1.1\r\n"), std::string::npos) << run.err;
                EXPECT_NE(run.err.find("< HTTP/1.1 200 OK"), std::string::npos) << run.err;
            }
            EXPECT_EQ(run.out.find("s3cr3t"), std::string::npos) << run.out;
            EXPECT_EQ(run.err.find("s3cr3t"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("game-key"), std::string::npos) << run.err;
        }
    }
    // The C++ switch is the same one.
    MyExceptUtils::setTrace(false);
    EXPECT_EQ(MyExceptUtils::isTraceOn(), false);
    const TraceRun quiet = runTraced(Caller::ZipTo, "", nullptr);
    EXPECT_EQ(quiet.out, "");
    MyExceptUtils::setTrace(true);
    EXPECT_EQ(wcrash_set_trace(2), WCRASH_E_ARGUMENT);
    EXPECT_EQ(wcrash_set_trace(-1), WCRASH_E_ARGUMENT);
}

TEST_F(TraceProxyTest, CredentialsInTheUrlNeverReachTheTrace) {
    const NoProxyEnvironment environment;
    wcrash_test::RawHttpSink sink;
    // libcurl turns the URL's user and password into an Authorization header.
    std::string url = sink.url("/upload?key=abc");
    url.insert(std::string("http://").size(), "player:pa55word@");

    const TraceRun run = runTraced(Caller::PostFileData, url, &sink);

    EXPECT_EQ(run.result, 0);
    EXPECT_NE(run.requestHead.find("\r\nAuthorization: Basic "), std::string::npos) << run.requestHead;
    EXPECT_NE(run.out.find("newUrl = http://player:***@127.0.0.1:"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("> Authorization: ***\r\n"), std::string::npos) << run.err;
    for (const char* secret : {"pa55word", "cGxheWVy", "abc"}) {  // cGxheWVy...: base64 of "player:"
        EXPECT_EQ(run.out.find(secret), std::string::npos) << secret << "\n" << run.out;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << "\n" << run.err;
    }
}

// --- proxy ------------------------------------------------------------------------------------

#if defined(_WIN32)
// The user's proxy settings as WinHTTP reads them (the "DefaultConnectionSettings" blob that
// Internet Options writes), set for one case and put back as they were.
class UserProxyRegistry {
public:
    explicit UserProxyRegistry(const std::string& proxy) {
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_, nullptr) !=
            ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        DWORD size = 0;
        DWORD type = 0;
        if (RegQueryValueExW(key_, kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
            had_ = true;
            old_.resize(size);
            RegQueryValueExW(key_, kValue, nullptr, &type, old_.data(), &size);
        }
        std::vector<BYTE> blob;
        const auto dword = [&blob](DWORD value) {
            for (int i = 0; i < 4; ++i) blob.push_back(static_cast<BYTE>(value >> (8 * i)));
        };
        dword(0x46);  // the format's mark
        dword(1);     // a change counter
        dword(0x1 | 0x2);  // direct, and a proxy server
        dword(static_cast<DWORD>(proxy.size()));
        blob.insert(blob.end(), proxy.begin(), proxy.end());
        dword(0);  // no bypass list
        dword(0);  // no automatic configuration script
        for (int i = 0; i < 8; ++i) dword(0);
        written_ = RegSetValueExW(key_, kValue, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())) ==
                   ERROR_SUCCESS;
    }
    ~UserProxyRegistry() {
        if (!key_) return;
        if (had_) {
            RegSetValueExW(key_, kValue, 0, REG_BINARY, old_.data(), static_cast<DWORD>(old_.size()));
        } else {
            RegDeleteValueW(key_, kValue);
        }
        RegCloseKey(key_);
    }
    UserProxyRegistry(const UserProxyRegistry&) = delete;
    UserProxyRegistry& operator=(const UserProxyRegistry&) = delete;

    bool written() const { return written_; }

private:
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
    HKEY              key_ = nullptr;
    bool              had_ = false;
    std::vector<BYTE> old_;
    bool              written_ = false;
};
#endif

enum class ProxySetting { Given, GivenCpp, None, Default };

struct ProxyCase {
    const char*  name;
    ProxySetting setting;
    bool         environmentProxy;  // http_proxy names the counting proxy
    bool         userSettings;      // Windows only: the user's settings name it
    bool         throughProxy;
};

const ProxyCase kProxyCases[] = {
    {"given", ProxySetting::Given, false, false, true},
    {"given through the C++ class", ProxySetting::GivenCpp, false, false, true},
    {"none, though the environment names one", ProxySetting::None, true, false, false},
    {"default, from the environment", ProxySetting::Default, true, false, true},
    {"default, nothing set", ProxySetting::Default, false, false, false},
};

#if defined(_WIN32)
// The user's settings are the Wine prefix's, shared by every test program of the run: CTest
// runs these alone (RUN_SERIAL), so that no other upload goes through the counting proxy.
const ProxyCase kUserSettingsCases[] = {
    {"default, from the user's settings", ProxySetting::Default, false, true, true},
    {"none, though the user's settings name one", ProxySetting::None, false, true, false},
};
#endif

// One upload to a sink with the case's proxy settings; what passed the counting proxy.
void checkProxyCase(const ProxyCase& c) {
    SCOPED_TRACE(c.name);
    const NoProxyEnvironment cleared;
    wcrash_test::CountingProxy proxy;
    wcrash_test::RawHttpSink sink;
    const EnvironmentVariable environment("http_proxy", c.environmentProxy ? proxy.url().c_str() : nullptr);
#if defined(_WIN32)
    std::unique_ptr<UserProxyRegistry> user;
    if (c.userSettings) {
        user = std::make_unique<UserProxyRegistry>("127.0.0.1:" + std::to_string(proxy.port()));
        ASSERT_TRUE(user->written());
    }
#endif
    switch (c.setting) {
    case ProxySetting::Given: ASSERT_EQ(wcrash_set_proxy(proxy.url().c_str()), WCRASH_OK); break;
    case ProxySetting::GivenCpp: MyNetworkHttpMgr::setProxy(proxy.url().c_str()); break;
    case ProxySetting::None: ASSERT_EQ(wcrash_set_proxy(""), WCRASH_OK); break;
    case ProxySetting::Default: ASSERT_EQ(wcrash_set_proxy(nullptr), WCRASH_OK); break;
    }
    writeFile("report.zip", "archive bytes");
    int status = 0;
    EXPECT_EQ(wcrash_send(sink.url("/upload?k=v").c_str(), "report.zip", nullptr, 0, &status), WCRASH_OK);
    EXPECT_EQ(status, 200);
    // The sink got the request either way, in origin form.
    const std::string originForm = "POST /upload?k=v HTTP/1.1\r\n";
    EXPECT_EQ(sink.request().head.compare(0, originForm.size(), originForm), 0) << sink.request().head;
    const std::vector<std::string> lines = proxy.requestLines();
    if (c.throughProxy) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "POST " + sink.url("/upload?k=v") + " HTTP/1.1");
    } else {
        EXPECT_TRUE(lines.empty()) << lines.front();
    }
}

TEST_F(TraceProxyTest, EveryUploadTakesTheChosenProxy) {
    wcrash_set_trace(0);
    for (const ProxyCase& c : kProxyCases) checkProxyCase(c);
}

#if defined(_WIN32)
class UserProxySettingsTest : public TraceProxyTest {};

TEST_F(UserProxySettingsTest, UploadsFollowTheUsersInternetOptions) {
    wcrash_set_trace(0);
    for (const ProxyCase& c : kUserSettingsCases) checkProxyCase(c);
}
#endif

TEST_F(TraceProxyTest, AProxyThatIsNotThereIsNoAnswer) {
    wcrash_set_trace(0);
    const NoProxyEnvironment cleared;
    std::string closedProxy;
    {
        wcrash_test::CountingProxy gone;
        closedProxy = gone.url();
    }
    wcrash_test::RawHttpSink sink;
    ASSERT_EQ(wcrash_set_proxy(closedProxy.c_str()), WCRASH_OK);
    writeFile("report.zip", "archive bytes");
    int status = 0;
    EXPECT_EQ(wcrash_send(sink.url("/upload").c_str(), "report.zip", nullptr, 0, &status), WCRASH_E_NETWORK);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(wcrash_test::readFile("report.zip") == "archive bytes");
}

}  // namespace
