// An application library for the launch benchmark: runApp writes the wall-clock time in
// nanoseconds to the file named by ORVI_BENCH_STAMP, and exitApp ends the launcher.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" {

__attribute__((visibility("default"))) void setAppParams(const char16_t*, const char16_t*) {}

__attribute__((visibility("default"))) void runApp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (const char* path = std::getenv("ORVI_BENCH_STAMP")) {
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f, "%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
            std::fclose(f);
        }
    }
}

__attribute__((visibility("default"))) int32_t exitApp()
{
    return 0;
}
}
