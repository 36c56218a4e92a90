// Which line of a script error names it, and the groups that follow: reports of one error
// share a signature whatever their numbers, and different errors (other files or chunks,
// other messages under one banner, other traceback ends) do not.
#include "grouping/script_signature.h"

#include <gtest/gtest.h>

#include <set>

namespace wcrash::collector {
namespace {

// Feeds sample Lua, Python and plain-text error reports through the steps that turn a report into
// a group key. A line naming the error and the traceback frames are picked from the text, numbers,
// addresses and single-quoted values are replaced by placeholders, and the pieces are joined with
// the error type. The tests check picking and normalising on their own, then the joined signature
// for exact text, for grouping over many reports and for length.
TEST(ScriptErrorText, PicksTheLineThatNamesTheError) {
    struct Case {
        const char* name;
        std::string text;
        std::string errorLine;
        std::vector<std::string> frames;
    };
    const std::vector<Case> cases = {
        {"lua with traceback",
         "scripts/ui/inventory.lua:12: attempt to index a nil value (field 'item')\nstack traceback:\n"
         "\t[C]: in function 'error'\n\tscripts/ui/inventory.lua:12: in function 'open'\n"
         "\tscripts/ui/main.lua:40: in function <scripts/ui/main.lua:38>\n\t[C]: in ?\n\tscripts/boot.lua:3: in main chunk\n",
         "scripts/ui/inventory.lua:12: attempt to index a nil value (field 'item')",
         {"scripts/ui/inventory.lua:12: in function 'open'", "scripts/ui/main.lua:40: in function <scripts/ui/main.lua:38>",
          "scripts/boot.lua:3: in main chunk"}},
        {"lua behind a banner", "LUA ERROR\n=========\n[string \"scripts/ai/path.lua\"]:7: bad argument #1 to 'ipairs'\n",
         "[string \"scripts/ai/path.lua\"]:7: bad argument #1 to 'ipairs'", {}},
        {"python traceback",
         "Traceback (most recent call last):\n  File \"/game/main.py\", line 10, in <module>\n    run()\n"
         "  File \"/game/ui.py\", line 42, in on_click\n    int(text)\nValueError: invalid literal for int() with base 10: 'abc'\n",
         "ValueError: invalid literal for int() with base 10: 'abc'",
         {"File \"/game/ui.py\", line 42, in on_click", "File \"/game/main.py\", line 10, in <module>"}},
        {"python chained: the last exception counts",
         "Traceback (most recent call last):\n  File \"a.py\", line 1, in f\nKeyError: 'x'\n\nDuring handling of the above "
         "exception, another exception occurred:\n\nTraceback (most recent call last):\n  File \"b.py\", line 2, in g\n"
         "RuntimeError: lookup failed\n",
         "RuntimeError: lookup failed", {"File \"b.py\", line 2, in g"}},
        {"banner then plain text", "*** SCRIPT ERROR ***\n\n  Texture atlas 'ui' missing  \n", "Texture atlas 'ui' missing", {}},
        {"only banners", "ERROR\n=====\n", "ERROR", {}},
        {"empty", "\n \n", "", {}},
        {"a colon that is no chunk", "warning: 12: frames dropped\n", "warning: 12: frames dropped", {}},
        {"windows path with drive is a plain line", "C:\\game\\x.lua failed to load\n", "C:\\game\\x.lua failed to load", {}},
    };
    for (const Case& c : cases) {
        const ScriptErrorText picked = pickScriptErrorText(c.text);
        EXPECT_EQ(picked.errorLine, c.errorLine) << c.name;
        // Order counts in this comparison, so frames picked correctly but listed the wrong way
        // round fail too.
        EXPECT_EQ(std::vector<std::string>(picked.frames.begin(), picked.frames.end()), c.frames) << c.name;
    }
}

TEST(ScriptErrorSignature, KeepsNamesNormalisesNumbers) {
    // The double-quoted chunk name survives because it tells files apart, while the single-quoted
    // 'x' becomes <str> because it is a value.
    EXPECT_EQ(normalizeScriptErrorLine("[string \"scripts/ui/inventory.lua\"]:12: attempt to index field 'x' (0x1f2e)"),
              "[string \"scripts/ui/inventory.lua\"]:<num>: attempt to index field <str> (<hex>)");
    EXPECT_EQ(normalizeScriptErrorLine("scripts/a.lua:3: count 17 exceeds 16"), "scripts/a.lua:<num>: count <num> exceeds <num>");
    EXPECT_EQ(normalizeTracebackFrame("File \"/game/ui.py\", line 42, in on_click"), "File \"/game/ui.py\", line <num>, in on_click");
    EXPECT_EQ(normalizeTracebackFrame("0x1f: in function <0x7ffe12>"), "<hex>: in function <<hex>>");
    // Digits inside a word are replaced too, and 0x with no hex digit after it is no address: the
    // 0 becomes <num> and the x stays.
    EXPECT_EQ(normalizeTracebackFrame("x1 0x"), "x<num> <num>x");
    // Error type, error line and frame are joined with a bar, each already normalised.
    EXPECT_EQ(scriptErrorSignature("SCRIPT_ERROR", "x.lua:1: boom\nstack traceback:\n\tx.lua:1: in function 'f'\n"),
              "SCRIPT_ERROR|x.lua:<num>: boom|x.lua:<num>: in function 'f'");
}

// Twenty different errors, each reported from other lines, with other values and numbers,
// fifteen times: twenty groups.
TEST(ScriptErrorSignature, TwentyErrorsMakeTwentyGroups) {
    std::vector<std::function<std::string(int)>> errors;
    const char* files[] = {"scripts/ui/inventory.lua", "scripts/ui/shop.lua", "scripts/ai/path.lua", "scripts/net/sync.lua"};
    for (const char* file : files) {
        errors.push_back([file](int i) {
            return std::string(file) + ":" + std::to_string(10 + i % 3) + ": attempt to index a nil value (field 'slot" +
                   std::to_string(i) + "')\nstack traceback:\n\t" + file + ":" + std::to_string(10 + i % 3) +
                   ": in function 'open'\n";
        });
        // All four files share the banner, so a signature taken from the first line would merge
        // them into one group.
        errors.push_back([file](int i) {
            return "LUA ERROR\n[string \"" + std::string(file) + "\"]:" + std::to_string(i) +
                   ": attempt to perform arithmetic on a nil value\n";
        });
    }
    const char* pythonErrors[] = {"ValueError: invalid literal for int() with base 10: 'v%d'",
                                  "KeyError: 'k%d'",
                                  "ZeroDivisionError: division by zero",
                                  "TypeError: unsupported operand type(s) for +: 'int' and 'str'"};
    const char* pythonFiles[] = {"/game/ui.py", "/game/save.py"};
    for (const char* message : pythonErrors) {
        for (const char* file : pythonFiles) {
            // The pointers are captured by value because the lambda runs after both loops have
            // ended; the literals they point to live on.
            errors.push_back([message, file](int i) {
                char last[200];
                // The message serves as the format string, so a literal percent sign in a new
                // message must be doubled. Messages without %d ignore the extra argument.
                std::snprintf(last, sizeof last, message, i);
                // The error line is the same for both files, so only the frame in handler keeps
                // their groups apart.
                return "Traceback (most recent call last):\n  File \"/game/main.py\", line " + std::to_string(100 + i) +
                       ", in <module>\n    run()\n  File \"" + file + "\", line " + std::to_string(i) +
                       ", in handler\n    x()\n" + last + "\n";
            });
        }
    }
    errors.push_back([](int i) { return "*** ERROR ***\nShader compile failed after " + std::to_string(i) + " ms\n"; });
    // The digits run straight into abc, as in 0x1000abc, so the whole must be taken as one hex
    // number.
    errors.push_back([](int i) { return "*** ERROR ***\nTexture 0x" + std::to_string(1000 + i) + "abc missing\n"; });
    errors.push_back([](int i) { return "Save slot " + std::to_string(i) + " is corrupt\n"; });
    errors.push_back([](int i) { return "Audio device lost (error " + std::to_string(-1 - i) + ")\n"; });
    // Four files by two Lua errors, four messages by two Python files, and four plain texts: 8 + 8
    // + 4.
    ASSERT_EQ(errors.size(), 20u);
    std::set<std::string> groups;
    // version * 5 + i runs from 0 to 14, so no error sees the same number twice.
    for (int version = 0; version < 3; ++version)
        for (const auto& error : errors)
            for (int i = 0; i < 5; ++i) groups.insert(scriptErrorSignature("SCRIPT_ERROR", error(version * 5 + i)));
    // Fewer than twenty means different errors were merged, more means one error was split; the
    // printed set shows which.
    EXPECT_EQ(groups.size(), 20u) << testing::PrintToString(groups);
}

TEST(ScriptErrorSignature, BoundedOnHugeInput) {
    // One unbroken line of 4 MiB follows the header, with no frame and no exception line to pick.
    const std::string huge = "Traceback (most recent call last):\n" + std::string(4 << 20, 'a');
    // The limit comes to 1520 bytes.
    EXPECT_LE(scriptErrorSignature("SCRIPT_ERROR", huge).size(), 16 + 300 + 4 * 301);
    // Here the part that is normally kept, the chunk name, is itself the long one, and it must be
    // cut as well.
    const std::string longChunk = std::string(100000, 'c') + ":1: x";
    EXPECT_LE(scriptErrorSignature("SCRIPT_ERROR", longChunk).size(), 400u);
}

}  // namespace
}  // namespace wcrash::collector
