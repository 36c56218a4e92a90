#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

const std::string kBoundary = "----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$";
const std::string kDelimiter = "--" + kBoundary + "\r\n";
const std::string kClosing = "\r\n--" + kBoundary + "--\r\n";

std::string encode(const std::string& data, const char* fileName, const StringMap& fields) {
    char* out = reinterpret_cast<char*>(1);
    unsigned int outSize = 12345;
    EXPECT_TRUE(MyNetworkHttpMgr::encodeMultipartFormData(data.data(), static_cast<unsigned int>(data.size()),
                                                          fileName, fields, out, outSize));
    const std::unique_ptr<char[]> owned(out);
    return out ? std::string(out, outSize) : std::string("(null)");
}

std::string fieldPart(const std::string& key, const std::string& value) {
    return kDelimiter + "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n";
}

std::string filePart(const std::string& fileName, const std::string& data) {
    return kDelimiter + "Content-Disposition: form-data; name=\"file\"; filename=\"" + fileName + "\"\r\n\r\n" +
           data + kClosing;
}

TEST(EncodeMultipartTest, FileOnlyBodyByteForByte) {
    const std::string body = encode("abc", "a.txt", {});
    EXPECT_EQ(body,
              "------------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
              "\r\n"
              "abc"
              "\r\n------------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$--\r\n");
    EXPECT_EQ(body.size(), 172u);
}

TEST(EncodeMultipartTest, FieldPartComesBeforeTheFile) {
    const std::string body = encode("abc", "a.txt", {{"a", "1"}});
    EXPECT_EQ(body,
              "------------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$\r\n"
              "Content-Disposition: form-data; name=\"a\"\r\n"
              "\r\n"
              "1\r\n"
              "------------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
              "\r\n"
              "abc"
              "\r\n------------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$--\r\n");
    EXPECT_EQ(body.size(), 269u);
}

TEST(EncodeMultipartTest, FieldsInByteOrderOfTheirKeys) {
    const StringMap fields = {{"b", "2"}, {"a", "1"}, {"B", "3"}, {"_", "4"}, {"\xff", "5"}};
    EXPECT_EQ(encode("", "f", fields), fieldPart("B", "3") + fieldPart("_", "4") + fieldPart("a", "1") +
                                           fieldPart("b", "2") + fieldPart("\xff", "5") + filePart("f", ""));
}

TEST(EncodeMultipartTest, EdgeValuesAreCopiedUnchanged) {
    struct Case {
        const char* what;
        StringMap   fields;
        std::string data;
        const char* fileName;
    };
    const Case cases[] = {
        {"empty value", {{"k", ""}}, "x", "r.zip"},
        {"empty key", {{"", "v"}}, "x", "r.zip"},
        {"size 0", {}, "", "r.zip"},
        {"empty file name", {}, "x", ""},
        {"CRLF in a value", {{"k", "line1\r\nline2\r\n"}}, "x", "r.zip"},
        {"double quote", {{"k\"q", "say \"hi\""}}, "x", "a\"b.zip"},
        {"boundary in value and data", {{"k", kDelimiter + kClosing}}, kClosing + kBoundary, "r.zip"},
        {"NUL bytes", {{std::string("k\0", 2), std::string("\0v\0", 3)}}, std::string("\0\r\n\0", 4), "r.zip"},
    };
    for (const Case& c : cases) {
        std::string expected;
        for (const auto& field : c.fields) expected += fieldPart(field.first, field.second);
        expected += filePart(c.fileName, c.data);
        EXPECT_EQ(encode(c.data, c.fileName, c.fields), expected) << c.what;
    }
    EXPECT_NE(encode("x", "r.zip", {{"k", ""}}).find("name=\"k\"\r\n\r\n\r\n--"), std::string::npos);
    EXPECT_NE(encode("", "r.zip", {}).find("filename=\"r.zip\"\r\n\r\n\r\n--" + kBoundary + "--\r\n"),
              std::string::npos);
}

TEST(EncodeMultipartTest, LengthIsTheSumOfThePiecesForLargeData) {
    const std::string data = wcrash_test::pseudoRandomBytes(1 << 20);
    const StringMap fields = {{"guid", "0123"}, {"ver", "1.0.2"}};
    const std::string body = encode(data, "myscript3.zip", fields);
    ASSERT_EQ(body.size(), (95 + 4 + 4) + (95 + 3 + 5) + 110 + 13 + data.size() + 54);
    EXPECT_EQ(body, fieldPart("guid", "0123") + fieldPart("ver", "1.0.2") + filePart("myscript3.zip", data));
}

// What cannot be read is refused, and the outputs say "nothing built"; no data for no bytes is
// an empty file.
TEST(EncodeMultipartTest, NullDataWithASizeOrANullNameFails) {
    struct Case {
        const char*  what;
        const char*  data;
        unsigned int size;
        const char*  fileName;
        bool         built;
    };
    const Case cases[] = {
        {"null data, 1 byte", nullptr, 1, "r.zip", false},
        {"null data, the largest size", nullptr, 0xFFFFFFFFu, "r.zip", false},
        {"null file name", "abc", 3, nullptr, false},
        {"null file name and data", nullptr, 0, nullptr, false},
        {"null data, 0 bytes", nullptr, 0, "r.zip", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char* out = reinterpret_cast<char*>(1);
        unsigned int outSize = 12345;
        EXPECT_EQ(MyNetworkHttpMgr::encodeMultipartFormData(c.data, c.size, c.fileName, {{"k", "v"}}, out, outSize),
                  c.built);
        const std::unique_ptr<char[]> owned(out);
        if (c.built) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(std::string(out, outSize), fieldPart("k", "v") + filePart("r.zip", ""));
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(outSize, 0u);
        }
    }
}

TEST(EncodeMultipartTest, FileNameStopsAtItsTerminator) {
    const char name[] = "a.zip\0hidden";
    EXPECT_EQ(encode("x", name, {}), filePart("a.zip", "x"));
}

}  // namespace
