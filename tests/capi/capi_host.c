/* A C host of the C interface: compiled as C89, linked with no C++ runtime of its own. It
 * drives every call through its main path, its errors and bad input, in the current folder
 * (a fresh scratch folder), against the loopback server whose address it is given.
 *
 *   capi_host SERVER_URL CLOSED_URL VERSION
 *
 * run_host.py starts the server, runs this program and then checks what the server received
 * against the sends made here, in this order. Exit code: the number of failed checks. */
#include <WCrashHandler/wcrash.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what, int line) {
    if (!ok) {
        fprintf(stderr, "capi_host.c:%d: check failed: %s\n", line, what);
        ++failures;
    }
}
#define CHECK(condition) check((condition) != 0, #condition, __LINE__)

static int exists(const char* path) {
    FILE* file = fopen(path, "rb");
    if (!file) return 0;
    fclose(file);
    return 1;
}

static void write_file(const char* path, const char* text) {
    FILE* file = fopen(path, "wb");
    if (!file) {
        fprintf(stderr, "cannot write %s\n", path);
        exit(100);
    }
    fputs(text, file);
    fclose(file);
}

static char url[512];
static const char* join(const char* base, const char* path) {
    sprintf(url, "%.400s%s", base, path);
    return url;
}

static void params(void) {
    char buffer[16];
    CHECK(wcrash_set_param("app", "demo") == WCRASH_OK);
    CHECK(wcrash_get_param("app", NULL, 0) == 4);                 /* the length first */
    memset(buffer, 'x', sizeof buffer);
    CHECK(wcrash_get_param("app", buffer, 5) == 4 && strcmp(buffer, "demo") == 0);
    memset(buffer, 'x', sizeof buffer);
    CHECK(wcrash_get_param("app", buffer, 4) == 4 && strcmp(buffer, "dem") == 0);  /* one byte short */
    CHECK(wcrash_get_param("app", buffer, 1) == 4 && buffer[0] == '\0');
    CHECK(wcrash_get_param("no such key", buffer, sizeof buffer) == 6 && strcmp(buffer, "unkown") == 0);
    CHECK(wcrash_set_param("empty", "") == WCRASH_OK);
    CHECK(wcrash_get_param("empty", buffer, sizeof buffer) == 0 && buffer[0] == '\0');
    /* An empty value does not come back from a parameter file alike on both platforms (CR LF). */
    CHECK(wcrash_set_param("empty", "no longer") == WCRASH_OK);

    CHECK(wcrash_set_param(NULL, "v") == WCRASH_E_ARGUMENT);
    CHECK(wcrash_set_param("k", NULL) == WCRASH_E_ARGUMENT);
    CHECK(wcrash_get_param(NULL, buffer, sizeof buffer) == WCRASH_E_ARGUMENT);
    CHECK(wcrash_get_param("app", NULL, 8) == WCRASH_E_ARGUMENT);
}

static void upload_url(const char* server) {
    char buffer[512];
    char fallback[512];
    int length = wcrash_get_upload_url(fallback, sizeof fallback);
    CHECK(length > 7 && strncmp(fallback, "http://", 7) == 0);
    CHECK(wcrash_set_upload_url(join(server, "/upload")) == WCRASH_OK);
    CHECK(wcrash_get_upload_url(buffer, sizeof buffer) == (int)strlen(url) && strcmp(buffer, url) == 0);
    CHECK(wcrash_get_upload_url(NULL, 0) == (int)strlen(url));
    CHECK(wcrash_set_upload_url("") == WCRASH_OK);                /* back to the default */
    CHECK(wcrash_get_upload_url(buffer, sizeof buffer) == length && strcmp(buffer, fallback) == 0);
    CHECK(wcrash_set_upload_url(NULL) == WCRASH_E_ARGUMENT);
    CHECK(wcrash_get_upload_url(NULL, 1) == WCRASH_E_ARGUMENT);
}

static void device_info(void) {
    static const char* const keys[10] = {"cpu_freq", "cpu_model", "cpu_vendor", "gpu_model", "gpu_vendor",
                                         "hd_serail", "mac_address", "os_version", "process_number", "total_mem"};
    int length = wcrash_device_info(NULL, 0);
    char* text;
    char* line;
    int i;
    CHECK(length > 0);
    if (length <= 0) return;
    text = (char*)malloc((size_t)length + 1);
    if (!text) exit(100);
    CHECK(wcrash_device_info(text, (size_t)length + 1) == length && (int)strlen(text) == length);
    line = text;
    for (i = 0; i < 10; ++i) {
        size_t key = strlen(keys[i]);
        char* end = strchr(line, '\n');
        CHECK(end != NULL && strncmp(line, keys[i], key) == 0 && line[key] == '=');
        if (!end) break;
        line = end + 1;
    }
    CHECK(*line == '\0');
    CHECK(wcrash_device_info(text, (size_t)length) == length && (int)strlen(text) == length - 1);
    CHECK(wcrash_device_info(NULL, 2) == WCRASH_E_ARGUMENT);
    free(text);
}

static void md5_and_zip(void) {
    char hex[33];
    const char* files[2];
    write_file("abc.txt", "abc");
    write_file("two.txt", "second file\n");
    CHECK(wcrash_md5_file("abc.txt", hex) == WCRASH_OK && strcmp(hex, "900150983cd24fb0d6963f7d28e17f72") == 0);
    CHECK(wcrash_md5_file("missing.txt", hex) == WCRASH_E_IO);
    CHECK(wcrash_md5_file(NULL, hex) == WCRASH_E_ARGUMENT);
    CHECK(wcrash_md5_file("abc.txt", NULL) == WCRASH_E_ARGUMENT);

    files[0] = "abc.txt";
    files[1] = "two.txt";
    CHECK(wcrash_zip("packed.zip", files, 2) == WCRASH_OK && exists("packed.zip"));  /* sent below */
    CHECK(wcrash_zip("no-such-dir/packed.zip", files, 2) == WCRASH_E_IO);
    CHECK(wcrash_zip("packed.zip", files, 0) == WCRASH_E_ARGUMENT && exists("packed.zip"));
    CHECK(wcrash_zip(NULL, files, 2) == WCRASH_E_ARGUMENT);
    CHECK(wcrash_zip("packed.zip", NULL, 2) == WCRASH_E_ARGUMENT);
    files[1] = NULL;
    CHECK(wcrash_zip("packed.zip", files, 2) == WCRASH_E_ARGUMENT);
}

static const char script_error[] = "main.lua:3: attempt to index a nil value\n\0 with a zero byte";

static void capture(void) {
    char archive[64];
    char type[32];
    CHECK(wcrash_set_param("version", "1.2.3") == WCRASH_OK);
    CHECK(wcrash_capture_script_error(script_error, sizeof script_error, "LUA_ERROR", archive, sizeof archive) ==
              (int)strlen("CrashDump/myscript0.zip") &&
          strcmp(archive, "CrashDump/myscript0.zip") == 0 && exists(archive));
    CHECK(wcrash_get_param("error_type", type, sizeof type) == 9 && strcmp(type, "LUA_ERROR") == 0);
    /* The default type, and a buffer one byte short of the path. */
    CHECK(wcrash_capture_script_error("x", 1, NULL, archive, 23) == 23 &&
          strcmp(archive, "CrashDump/myscript1.zi") == 0 && exists("CrashDump/myscript1.zip"));
    CHECK(wcrash_get_param("error_type", type, sizeof type) == 12 && strcmp(type, "SCRIPT_ERROR") == 0);
    CHECK(wcrash_capture_script_error("y", 1, "T", NULL, 0) == 23 && exists("CrashDump/myscript2.zip"));

    CHECK(wcrash_capture_script_error(NULL, 4, NULL, archive, sizeof archive) == WCRASH_E_ARGUMENT);
    CHECK(wcrash_capture_script_error("x", 0, NULL, archive, sizeof archive) == WCRASH_E_ARGUMENT);
    CHECK(wcrash_capture_script_error("x", 1, NULL, NULL, 8) == WCRASH_E_ARGUMENT);
    CHECK(!exists("CrashDump/myscript3.zip"));                    /* bad input captured nothing */
}

static void uploads(const char* server, const char* closed) {
    wcrash_field fields[2];
    int status = -7;
    fields[0].key = "version";  /* wins over the slot's parameter file */
    fields[0].value = "9.9.9";
    fields[1].key = "channel";
    fields[1].value = "beta";

    CHECK(wcrash_send(join(server, "/fail"), "CrashDump/myscript0.zip", fields, 2, &status) == WCRASH_E_HTTP &&
          status == 500 && exists("CrashDump/myscript0.zip"));
    status = -7;
    CHECK(wcrash_send(closed, "CrashDump/myscript0.zip", fields, 2, &status) == WCRASH_E_NETWORK && status == 0 &&
          exists("CrashDump/myscript0.zip"));
    CHECK(wcrash_send(join(server, "/ok"), "CrashDump/myscript0.zip", fields, 2, &status) == WCRASH_OK &&
          status == 200 && !exists("CrashDump/myscript0.zip"));
    /* No address: the controller's. */
    CHECK(wcrash_set_upload_url(join(server, "/controller")) == WCRASH_OK);
    CHECK(wcrash_send(NULL, "CrashDump/myscript1.zip", NULL, 0, NULL) == WCRASH_OK &&
          !exists("CrashDump/myscript1.zip"));
    /* Not a slot archive: only the given fields. */
    CHECK(wcrash_send(join(server, "/plain"), "packed.zip", fields + 1, 1, &status) == WCRASH_OK && status == 200 &&
          !exists("packed.zip"));

    status = -7;
    CHECK(wcrash_send(join(server, "/ok"), "CrashDump/missing.zip", NULL, 0, &status) == WCRASH_E_IO && status == 0);
    CHECK(wcrash_send(join(server, "/ok"), NULL, NULL, 0, &status) == WCRASH_E_ARGUMENT);
    CHECK(wcrash_send(join(server, "/ok"), "CrashDump/myscript2.zip", NULL, 1, &status) == WCRASH_E_ARGUMENT);
    fields[1].value = NULL;
    CHECK(wcrash_send(join(server, "/ok"), "CrashDump/myscript2.zip", fields, 2, &status) == WCRASH_E_ARGUMENT &&
          exists("CrashDump/myscript2.zip"));
}

static void pending(const char* server, const char* closed) {
    char archive[64];
    wcrash_field build;
    int status = -7;
    build.key = "build";
    build.value = "43";

    CHECK(wcrash_pack_pending(archive, sizeof archive) == 1);     /* no index */
    CHECK(wcrash_send_pending(join(server, "/ok"), NULL, 0, &status) == 1 && status == 0);

    write_file("CrashDump/mymainupload.idx", "not an index\n");
    CHECK(wcrash_pack_pending(archive, sizeof archive) == 1 && !exists("CrashDump/mymainupload.idx"));

    write_file("CrashDump/mymaindump7.log", "build=42\nerror_type=CRASH\n");
    write_file("CrashDump/mymainupload.idx", "fileidx=7\nstack=CrashDump/gone.other\n");
    CHECK(wcrash_pack_pending(archive, sizeof archive) == WCRASH_E_IO && exists("CrashDump/mymainupload.idx"));

    write_file("CrashDump/mymaindump0.other", "stack bytes");
    write_file("CrashDump/mymainupload.idx", "fileidx=7\nstack=CrashDump/mymaindump0.other\n");
    CHECK(wcrash_pack_pending(archive, sizeof archive) == WCRASH_OK &&
          strcmp(archive, "CrashDump/mymaindump7.zip") == 0 && exists(archive) &&
          exists("CrashDump/mymainupload.idx"));
    {
        /* A buffer short of the path by any amount is refused before anything is packed. */
        static const size_t short_sizes[] = {1, 10, 25};
        static char path_max[WCRASH_PATH_MAX];
        size_t i;
        remove("CrashDump/mymaindump7.zip");
        for (i = 0; i < sizeof short_sizes / sizeof short_sizes[0]; ++i) {
            CHECK(wcrash_pack_pending(archive, short_sizes[i]) == WCRASH_E_ARGUMENT &&
                  !exists("CrashDump/mymaindump7.zip") && exists("CrashDump/mymainupload.idx"));
        }
        CHECK(wcrash_pack_pending(archive, 26) == WCRASH_OK && strcmp(archive, "CrashDump/mymaindump7.zip") == 0);
        CHECK(wcrash_pack_pending(path_max, sizeof path_max) == WCRASH_OK &&
              strcmp(path_max, "CrashDump/mymaindump7.zip") == 0);
    }
    CHECK(wcrash_pack_pending(NULL, 4) == WCRASH_E_ARGUMENT);

    CHECK(wcrash_send_pending(join(server, "/fail"), &build, 1, &status) == WCRASH_E_HTTP && status == 500 &&
          exists("CrashDump/mymaindump7.zip") && exists("CrashDump/mymainupload.idx"));
    CHECK(wcrash_send_pending(closed, &build, 1, &status) == WCRASH_E_NETWORK && status == 0 &&
          exists("CrashDump/mymaindump7.zip") && exists("CrashDump/mymainupload.idx"));
    CHECK(wcrash_send_pending(join(server, "/ok"), NULL, 1, &status) == WCRASH_E_ARGUMENT);
    CHECK(wcrash_send_pending(join(server, "/ok"), &build, 1, &status) == WCRASH_OK && status == 200 &&
          !exists("CrashDump/mymaindump7.zip") && !exists("CrashDump/mymainupload.idx") &&
          !exists("CrashDump/mymaindump7.log") && !exists("CrashDump/mymaindump0.other"));
    CHECK(wcrash_send_pending(join(server, "/ok"), NULL, 0, &status) == 1);  /* not packed again */
}

int main(int argc, char** argv) {
    const char* version;
    if (argc != 4) {
        fprintf(stderr, "usage: capi_host SERVER_URL CLOSED_URL VERSION\n");
        return 100;
    }
    version = wcrash_version();
    CHECK(version != NULL && strcmp(version, argv[3]) == 0);
    params();
    upload_url(argv[1]);
    device_info();
    md5_and_zip();
    capture();
    uploads(argv[1], argv[2]);
    pending(argv[1], argv[2]);
    printf("capi_host: %d check(s) failed\n", failures);
    return failures;
}
