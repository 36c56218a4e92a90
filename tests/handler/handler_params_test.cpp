/*
 * Checks the controller's settings through its public calls: values go in with setParam,
 * setUploadURL and setCrashCallback and are read back singly or as a whole map. All tests share
 * the one controller, so what a test sets is still there for those that run after it. For that
 * reason the upload URL is put back to its default and the callback is cleared before the test
 * ends.
 */
#include <WCrashHandler/MyCrashHandler.h>

#include <gtest/gtest.h>

namespace {

// Every test uses keys of its own: the controller lives as long as the process.
TEST(HandlerParams, MissingKeyReadsAsUnkownAndIsNotAdded) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    EXPECT_EQ(handler->getParam("params.never_set"), "unkown");
    EXPECT_EQ(handler->getUploadParam().count("params.never_set"), 0u);
}

// Two spellings are stored side by side and a third, ERROR_TYPE, finds neither, so a lookup never
// falls back to a key that differs only in case.
TEST(HandlerParams, SetReplacesAndKeysAreCaseSensitive) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    handler->setParam("params.Error_Type", "first");
    handler->setParam("params.Error_Type", "second");
    handler->setParam("params.error_type", "lower");
    const StringMap params = handler->getUploadParam();
    EXPECT_EQ(params.at("params.Error_Type"), "second");
    EXPECT_EQ(params.at("params.error_type"), "lower");
    EXPECT_EQ(handler->getParam("params.ERROR_TYPE"), "unkown");
}

TEST(HandlerParams, EmptyValueIsStoredAsItIs) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    handler->setParam("params.empty", "");
    // An empty value must stay distinct from a missing key, which reads as "unkown".
    EXPECT_EQ(handler->getParam("params.empty"), "");
    handler->setParam(" params.spaced ", " value ");  // nothing is trimmed on the way in
    EXPECT_EQ(handler->getParam(" params.spaced "), " value ");
    EXPECT_EQ(handler->getParam("params.spaced"), "unkown");
}

TEST(HandlerParams, UploadParamIsACopy) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    handler->setParam("params.copy", "kept");
    StringMap copy = handler->getUploadParam();
    copy["params.copy"] = "changed";
    copy["params.added"] = "x";
    EXPECT_EQ(handler->getParam("params.copy"), "kept");
    EXPECT_EQ(handler->getParam("params.added"), "unkown");
    // The copy is independent in both directions: a later setParam must not show up in a map
    // handed out earlier.
    handler->setParam("params.copy", "later");
    EXPECT_EQ(copy["params.copy"], "changed");
}

TEST(HandlerParams, UploadURLFallsBackToTheDefault) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    // This first check needs a controller whose URL has not been set yet in this process. The
    // empty string at the end brings the default back, which keeps the check valid when the test
    // is repeated.
    EXPECT_EQ(handler->getUploadURL(), WCRASH_TEST_DEFAULT_UPLOAD_URL);
    handler->setUploadURL("http://127.0.0.1:9/upload?x=1");
    EXPECT_EQ(handler->getUploadURL(), "http://127.0.0.1:9/upload?x=1");
    handler->setUploadURL("");
    EXPECT_EQ(handler->getUploadURL(), WCRASH_TEST_DEFAULT_UPLOAD_URL);
}

TEST(HandlerParams, CallbacksAreStoredButNeverCalled) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    int calls = 0;
    handler->setCrashCallback([&calls] { ++calls; });
    handler->setCrashCallback(CrashCallback());
    handler->setCrashCallback([&calls] { ++calls; });
    EXPECT_EQ(calls, 0);
    handler->setCrashCallback(nullptr);  // nothing may keep pointing at this test's frame
}

}  // namespace
