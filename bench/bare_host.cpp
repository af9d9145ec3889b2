// The peer of the launch benchmark: a bare Qt program that loads an application library and
// calls its three entry points, nothing else.
#include <QApplication>

#include <cstdint>
#include <dlfcn.h>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return 1;
    auto setParams =
        reinterpret_cast<void (*)(const char16_t*, const char16_t*)>(dlsym(handle, "setAppParams"));
    auto run = reinterpret_cast<void (*)()>(dlsym(handle, "runApp"));
    auto exit = reinterpret_cast<int32_t (*)()>(dlsym(handle, "exitApp"));
    if (!setParams || !run || !exit)
        return 1;
    static const char16_t empty[1] = {0};
    setParams(empty, empty);
    run();
    const int32_t code = exit();
    dlclose(handle);
    return code;
}
