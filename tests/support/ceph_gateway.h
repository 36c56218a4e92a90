// The test run's Ceph object gateway (S3), started by CTest's fixture with
// scripts/ceph-test-server.sh: its endpoint and the S3 user's keys, or why there is none.
#ifndef WCRASH_TESTS_SUPPORT_CEPH_GATEWAY_H
#define WCRASH_TESTS_SUPPORT_CEPH_GATEWAY_H

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace wcrash_test {

// What the fixture left: the file DIR/NAME, or empty.
inline std::string cephFixtureFile(const char* name) {
#if defined(WCRASH_TEST_CEPH_DIR)
    std::ifstream in(std::string(WCRASH_TEST_CEPH_DIR) + "/" + name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
#else
    (void)name;
    return {};
#endif
}

inline std::string firstLine(std::string text) {
    text.erase(std::min(text.find('\n'), text.size()));
    return text;
}

// http://127.0.0.1:PORT, or empty when no gateway runs.
inline std::string cephEndpoint() { return firstLine(cephFixtureFile("endpoint")); }

// The file of AWS_ACCESS_KEY_ID=... and AWS_SECRET_ACCESS_KEY=... lines the fixture wrote.
inline std::string cephCredentialsPath() {
#if defined(WCRASH_TEST_CEPH_DIR)
    return std::string(WCRASH_TEST_CEPH_DIR) + "/credentials";
#else
    return {};
#endif
}

// One value of the credentials file.
inline std::string cephCredential(const std::string& name) {
    const std::string text = cephFixtureFile("credentials");
    const size_t at = text.find(name + "=");
    return at == std::string::npos ? std::string() : firstLine(text.substr(at + name.size() + 1));
}

// Why a test cannot have the gateway, or empty when it can. Under CTest (WCRASH_TEST_CEPH=fixture)
// such a test fails with Ceph's own message; run by hand with no gateway it skips.
// (WCRASH_TEST_CEPH is set only for the object store tests' list.)
inline std::string cephGatewayProblem() {
    if (!cephEndpoint().empty()) return {};
    const char* role = std::getenv("WCRASH_TEST_CEPH");
    if (!role && (std::getenv("WCRASH_TEST_POSTGRES") || std::getenv("WCRASH_TEST_COLLECTOR_STORE"))) {
        return "this test uses the Ceph gateway but CTest runs it without it: add it to the object store "
               "tests' filter in tests/tools/collector/CMakeLists.txt";
    }
    const std::string error = cephFixtureFile("error");
    if (!error.empty()) return "the Ceph object gateway did not start:\n" + error;
    return "no Ceph object gateway (ctest starts one: scripts/ceph-test-server.sh)";
}

// Under CTest (which sets one of these for every collector test) a test fails instead.
inline bool skipWithoutCeph() {
    for (const char* name : {"WCRASH_TEST_CEPH", "WCRASH_TEST_POSTGRES", "WCRASH_TEST_COLLECTOR_STORE"}) {
        if (std::getenv(name)) return false;
    }
    return cephEndpoint().empty();
}

}  // namespace wcrash_test

#endif
