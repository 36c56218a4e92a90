/* A C host that captures a script error while another thread's send waits for the server's
 * answer: the capture must come back before that answer. The loopback server (run_host.py,
 * scenario "concurrent") marks in this folder when the send has arrived (slow-received) and
 * when it answers (slow-answered), holding its answer for up to three seconds between the two.
 *
 *   capi_concurrent_host SERVER_URL CLOSED_URL VERSION */
#include <WCrashHandler/wcrash.h>

#include <stdio.h>
#include <string.h>

#if defined(_WIN32)
#  include <process.h>
#  include <windows.h>
typedef HANDLE thread_t;
static void pause_briefly(void) { Sleep(10); }
#else
#  include <pthread.h>
#  include <time.h>
typedef pthread_t thread_t;
static void pause_briefly(void) {
    struct timespec step = {0, 10 * 1000 * 1000};
    nanosleep(&step, NULL);
}
#endif

static char slow_url[512];
static char first_archive[64];
static int send_result = 1;

static int exists(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return 0;
    fclose(file);
    return 1;
}

#if defined(_WIN32)
static unsigned __stdcall sender(void* unused) {
#else
static void* sender(void* unused) {
#endif
    (void)unused;
    send_result = wcrash_send(slow_url, first_archive, NULL, 0, NULL);
    return 0;
}

static int start(thread_t* thread) {
#if defined(_WIN32)
    *thread = (HANDLE)_beginthreadex(NULL, 0, sender, NULL, 0, NULL);
    return *thread != NULL;
#else
    return pthread_create(thread, NULL, sender, NULL) == 0;
#endif
}

static void join(thread_t thread) {
#if defined(_WIN32)
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_join(thread, NULL);
#endif
}

int main(int argc, char** argv) {
    char second[64];
    thread_t thread;
    int waited;
    int captured;
    int answered;
    if (argc != 4) return 100;
    snprintf(slow_url, sizeof slow_url, "%s/slow", argv[1]);
    if (wcrash_capture_script_error("first", 5, NULL, first_archive, sizeof first_archive) <= 0) return 101;
    if (!start(&thread)) return 102;
    for (waited = 0; waited < 1000 && !exists("slow-received"); ++waited) pause_briefly();
    if (!exists("slow-received")) {
        fprintf(stderr, "the send never reached the server\n");
        join(thread);
        return 103;
    }
    captured = wcrash_capture_script_error("second", 6, "LUA_ERROR", second, sizeof second);
    answered = exists("slow-answered");
    join(thread);
    printf("capture during the send: %d (%s), the server had %s answered; the send gave %d\n", captured, second,
           answered ? "already" : "not yet", send_result);
    if (captured <= 0 || strcmp(second, "CrashDump/myscript1.zip") != 0) return 1;
    if (answered) return 2;  /* the capture waited for the send */
    if (send_result != WCRASH_OK || exists(first_archive)) return 3;
    return 0;
}
