// The upload handler on hostile bodies, through the collector's own multipart reader and
// into a real store: every answer is one the handler gives, a 200 stores what it says, and
// nothing is left in the incoming folder.
#include "fuzz_input.h"
#include "scratch_dir.h"

#include "http/refusal_log.h"
#include "server.h"
#include "store/store.h"
#include "upload/upload_handler.h"

#include <filesystem>
#include <memory>
#include <set>

namespace {

using namespace wcrash::collector;

// Sends one upload per input through UploadHandler, from the request head through the body pieces
// to the final answer. The fixture is built on the first input and kept, so the store carries over
// from one input to the next. The checks therefore look at the current answer and the incoming
// folder, which must be empty after each upload.
struct Fixture {
    FuzzScratchDir scratch;
    CollectorSettings settings;
    std::unique_ptr<Store> store;
    RefusalLog refusals{nullptr};
    // Declared last, so it is destroyed before the store, settings and refusal log it is built
    // from.
    std::unique_ptr<UploadContext> context;

    Fixture() {
        settings.durable = false;
        settings.maxBodyBytes = 64 * 1024;
        settings.maxFieldBytes = 256;
        settings.maxFields = 8;
        settings.uploadToken = "tok";
        settings.directory = "reports";
        std::string error;
        store = openStore(settings, error);
        FUZZ_CHECK(store != nullptr);
        context = std::make_unique<UploadContext>(UploadContext{*store, settings, refusals, [](const std::string&) {}});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    static Fixture fixture;
    FuzzedDataProvider input(bytes, size);
    RequestHead head;
    head.method = "POST";
    head.target = "/upload";
    head.client = "127.0.0.9";
    // Random bytes would seldom spell a usable header, so a coin flip supplies one. The bearer
    // value below does the same and matches settings.uploadToken.
    head.contentType = input.ConsumeBool() ? "multipart/form-data; boundary=B" : input.ConsumeRandomLengthString(40);
    head.authorization = input.ConsumeBool() ? "Bearer tok" : input.ConsumeRandomLengthString(16);
    const bool complete = input.ConsumeBool();
    std::vector<size_t> cuts;
    // Lengths start at 1 so that the write loop advances. They are reused in a cycle: cuts of 300
    // and 512 split a 1000-byte body into 300, 512 and 188.
    for (size_t i = 0; i < 8; ++i) cuts.push_back(input.ConsumeIntegralInRange<size_t>(1, 512));
    const std::string body = input.ConsumeRemainingBytesAsString();

    Answer answer;
    {
        // The enclosing block ends the handler's life before the incoming folder is checked, so
        // its destructor has run by then.
        UploadHandler handler(*fixture.context, head);
        if (auto early = handler.refusedBeforeBody()) {
            answer = *early;
        } else {
            size_t at = 0;
            bool going = true;
            for (size_t i = 0; at < body.size() && going; ++i) {
                const size_t take = std::min(cuts[i % cuts.size()], body.size() - at);
                going = handler.write(body.data() + at, take);
                at += take;
            }
            // A refused write stops the loop but still needs an answer, so finish is called with
            // false. It also gets false when the input chose an incomplete request.
            answer = handler.finish(complete && going);
        }
    }
    static const std::set<int> known = {200, 400, 401, 413, 500, 507};
    FUZZ_CHECK(known.count(answer.status) == 1);
    FUZZ_CHECK(!answer.body.empty() && answer.body.back() == '\n');
    if (answer.status == 200) FUZZ_CHECK(answer.body.find("report") != std::string::npos);
    FUZZ_CHECK(std::filesystem::is_empty("reports/.incoming"));
    return 0;
}
