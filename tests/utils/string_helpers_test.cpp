#include <WCrashHandler/MyExceptUtils.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

using TrimFn = bool (*)(std::string&, const std::string&);

struct TrimCase {
    const char* name;
    TrimFn op;
    std::string text;
    std::string trimChars;
    std::string expected;
};

TEST(StringTrim, RemovesOnlyTheEndRunsOfTheCharacterSet) {
    const TrimFn trim = &MyExceptUtils::trim;
    const TrimFn left = &MyExceptUtils::trimLeft;
    const TrimFn right = &MyExceptUtils::trimRight;
    const TrimCase cases[] = {
        // The default set is space, CR and LF; inner characters are never touched.
        {"trim default set", trim, "  a b \r\n", "", "a b"},
        {"trim mixed default run", trim, "\n\r \r\nx\r\n \n", "", "x"},
        {"trimLeft keeps the right end", left, " \r\na  ", "", "a  "},
        {"trimRight keeps the left end", right, "  a\r\n ", "", "  a"},
        {"trimLeft custom set", left, "xxab", "x", "ab"},
        {"trimRight custom set", right, "abxx", "x", "ab"},
        {"trim custom set keeps inner", trim, "xaxbx", "x", "axb"},
        {"trim several custom chars", trim, "yxyabyxxy", "xy", "ab"},
        // A custom set replaces the default one rather than adding to it.
        {"custom set ignores spaces", trim, " ab ", "x", " ab "},
        // Tab is not part of the default set.
        {"tab before is kept", trim, "\tA", "", "\tA"},
        {"tab after is kept", trim, "A\t", "", "A\t"},
        {"trimLeft tab", left, "\tA", "", "\tA"},
        {"trimRight tab", right, "A\t", "", "A\t"},
        // Comparison is byte-wise and case-sensitive.
        {"case sensitive set", trim, "XaX", "x", "XaX"},
        {"high bytes", trim, "\xff\xfe" "a\xff", "\xff\xfe", "a"},
        // Texts made only of set characters, and the empty text, become empty.
        {"trim only spaces", trim, "   ", "", ""},
        {"trimLeft only spaces", left, "   ", "", ""},
        {"trimRight only spaces", right, "   ", "", ""},
        {"trim CR LF", trim, "\r\n", "", ""},
        {"trimLeft CR LF", left, "\r\n", "", ""},
        {"trimRight CR LF", right, "\r\n", "", ""},
        {"trim only custom", trim, "xxx", "x", ""},
        {"trim empty", trim, "", "", ""},
        {"trimLeft empty", left, "", "", ""},
        {"trimRight empty", right, "", "x", ""},
        {"nothing to trim", trim, "abc", "", "abc"},
    };
    for (const TrimCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        EXPECT_TRUE(c.op(text, c.trimChars));
        EXPECT_EQ(text, c.expected);
    }
}

TEST(StringTrim, DefaultArgumentUsesTheDefaultSet) {
    std::string both = " \r\nv\r\n ";
    std::string left = both;
    std::string right = both;
    EXPECT_TRUE(MyExceptUtils::trim(both));
    EXPECT_TRUE(MyExceptUtils::trimLeft(left));
    EXPECT_TRUE(MyExceptUtils::trimRight(right));
    EXPECT_EQ(both, "v");
    EXPECT_EQ(left, "v\r\n ");
    EXPECT_EQ(right, " \r\nv");
}

struct ReplaceCase {
    std::string text;
    std::string oldStr;
    std::string newStr;
    std::string expected;
    unsigned int count;
};

TEST(StringReplace, ReplacesLeftToRightWithoutRescanningInsertedText) {
    const ReplaceCase cases[] = {
        {"aaa", "aa", "b", "ba", 1},          // matches never overlap
        {"aaaa", "aa", "b", "bb", 2},
        {"abc", "b", "bb", "abbc", 1},        // the inserted "bb" is not searched again
        {"xx", "x", "xx", "xxxx", 2},
        {"abab", "ab", "abab", "abababab", 2},
        {"a.b.c", ".", "", "abc", 2},         // an empty replacement deletes
        {"one two one", "one", "1", "1 two 1", 2},
        {"abc", "x", "y", "abc", 0},          // no match changes nothing
        {"Abc", "a", "x", "Abc", 0},          // case-sensitive
        {"", "a", "b", "", 0},
        {"abc", "abc", "", "", 1},
        {"a\r\nb\r\n", "\r\n", "\n", "a\nb\n", 2},
        {std::string("a\0b\0", 4), std::string("\0", 1), "-", "a-b-", 2},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE("text=\"" + c.text + "\" old=\"" + c.oldStr + "\" new=\"" + c.newStr + "\"");
        std::string text = c.text;
        EXPECT_EQ(MyExceptUtils::stringReplace(text, c.oldStr, c.newStr), c.count);
        EXPECT_EQ(text, c.expected);
    }
}

struct SplitCase {
    std::string text;
    std::string separator;
    StringList pieces;
};

TEST(StringSplit, AppendsNonEmptyPiecesAfterExistingOnes) {
    const SplitCase cases[] = {
        {"a,,b,", ",", {"a", "b"}},
        {",a", ",", {"a"}},
        {",", ",", {}},
        {",,,", ",", {}},
        {"abc", ",", {"abc"}},
        {"a,b,c", ",", {"a", "b", "c"}},
        {" a , b ", ",", {" a ", " b "}},      // pieces are not trimmed
        {"", ",", {""}},                        // the one case that yields an empty piece
        {"a,b", "", {}},                        // empty separator appends nothing
        {"", "", {}},
        {"a\r\nb", "\r\n", {"a", "b"}},
        {"a\r\n\r\nb\r\n", "\r\n", {"a", "b"}},
        {"a\nb", "\r\n", {"a\nb"}},
        {"a--b--", "--", {"a", "b"}},
        {"a-b", "--", {"a-b"}},
        {"a---b", "--", {"a", "-b"}},          // the search resumes after the separator
        {"aXbxc", "x", {"aXb", "c"}},           // case-sensitive
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE("text=\"" + c.text + "\" sep=\"" + c.separator + "\"");
        StringList result = {"earlier"};
        StringList& returned = MyExceptUtils::splitStr(c.text, c.separator, result);
        EXPECT_EQ(&returned, &result);
        StringList expected = {"earlier"};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(result, expected);
    }
}

struct PairCase {
    const char* name;
    std::string text;
    std::string lineSeparator;
    std::string pairSeparator;
    StringMap expected;
};

TEST(StringPair, ParsesKeyValueLines) {
    const PairCase cases[] = {
        {"mixed lines: only a and b usable", "a=1\r\nb = 2\n\nc\n=4\nd=\n", "\n", "=",
         {{"a", "1"}, {"b", "2"}}},
        {"pieces after the second ignored", "k=v=w", "\n", "=", {{"k", "v"}}},
        {"empty piece between separators dropped", "k==v", "\n", "=", {{"k", "v"}}},
        {"last line with a key wins", "k=1\nk=2", "\n", "=", {{"k", "2"}}},
        // Only space, CR and LF are trimmed off keys and values.
        {"tab survives the trim", "\tk =v\t\r\n", "\n", "=", {{"\tk", "v\t"}}},
        // A value made of trim characters still forms two pieces and is stored empty.
        {"blank value stored empty", "k= \r\n", "\n", "=", {{"k", ""}}},
        {"multi-character separators", "a: 1;;b :2;;;;c", ";;", ":", {{"a", "1"}, {"b", "2"}}},
        {"keys compared case-sensitively", "K=1\nk=2", "\n", "=", {{"K", "1"}, {"k", "2"}}},
        {"empty text", "", "\n", "=", {}},
        // Equal separators: alternating keys and values, untrimmed, odd piece dropped.
        {"alternating pieces", "a,1,b,2,c", ",", ",", {{"a", "1"}, {"b", "2"}}},
        {"alternating pieces untrimmed", "a , 1 ,", ",", ",", {{"a ", " 1 "}}},
        {"alternating skips empty pieces", ",a,,1,b,2,", ",", ",", {{"a", "1"}, {"b", "2"}}},
        {"alternating repeated key", "k,1,k,2", ",", ",", {{"k", "2"}}},
        {"alternating empty text", "", ",", ",", {}},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        StringMap result;
        StringMap& returned = MyExceptUtils::getStringPair(c.text, c.lineSeparator, c.pairSeparator, result);
        EXPECT_EQ(&returned, &result);
        EXPECT_EQ(result, c.expected);
    }
}

TEST(StringPair, KeepsExistingEntriesUnlessAParsedKeyReplacesThem) {
    StringMap result = {{"keep", "old"}, {"k", "old"}};
    MyExceptUtils::getStringPair("k=new\r\nn=1\r\n", "\n", "=", result);
    EXPECT_EQ(result, (StringMap{{"keep", "old"}, {"k", "new"}, {"n", "1"}}));

    StringMap alternating = {{"keep", "old"}, {"k", "old"}};
    MyExceptUtils::getStringPair("k|new", "|", "|", alternating);
    EXPECT_EQ(alternating, (StringMap{{"keep", "old"}, {"k", "new"}}));
}

TEST(StringUtilsClass, IsConstructibleAndDestroyedThroughItsVirtualDestructor) {
    static_assert(std::has_virtual_destructor<MyExceptUtils>::value, "destructor must be virtual");
    static_assert(std::is_default_constructible<MyExceptUtils>::value, "needs a public constructor");
    std::unique_ptr<MyExceptUtils> utils(new MyExceptUtils());
    EXPECT_NE(utils, nullptr);
}

}  // namespace
