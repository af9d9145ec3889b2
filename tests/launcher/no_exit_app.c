/* A stand-in application library that lacks exitApp, in C as the publishing guide builds one.
   It records its loading and unloading (and any entry point called) in the file named by
   ORVI_FIXTURE_LOG. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static void Record(const char* line)
{
    const char* log = getenv("ORVI_FIXTURE_LOG");
    FILE* out = log ? fopen(log, "ab") : NULL;
    if (out) {
        fprintf(out, "%s\n", line);
        fclose(out);
    }
}

__attribute__((constructor)) static void Loaded(void)
{
    Record("loaded|noexit");
}

__attribute__((destructor)) static void Unloaded(void)
{
    Record("unloaded|noexit");
}

__attribute__((visibility("default"))) void setAppParams(const uint16_t* openFile, const uint16_t* helpFile)
{
    (void)openFile;
    (void)helpFile;
    Record("setAppParams|noexit");
}

__attribute__((visibility("default"))) void runApp(void)
{
    Record("runApp|noexit");
}
