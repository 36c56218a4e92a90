/* A C89 host of the installed package: the version and one file's digest. */
#include <WCrashHandler/wcrash.h>

#include <stdio.h>

int main(int argc, char** argv) {
    char hex[33];
    int result = wcrash_md5_file(argc > 1 ? argv[1] : argv[0], hex);
    if (result != WCRASH_OK) {
        printf("installed-c %s error %d\n", wcrash_version(), result);
        return 1;
    }
    printf("installed-c %s %s\n", wcrash_version(), hex);
    return 0;
}
