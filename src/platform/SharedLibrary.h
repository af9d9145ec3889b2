#pragma once

#include <QString>

// A shared object loaded by full path into this process (RTLD_NOW | RTLD_LOCAL).
class TSharedLibrary
{
public:
    TSharedLibrary() = default;
    ~TSharedLibrary() { unload(); }
    TSharedLibrary(const TSharedLibrary&) = delete;
    TSharedLibrary& operator=(const TSharedLibrary&) = delete;

    bool load(const QString& path);
    // A system library by its soname ("libcurl.so.4"), found the way the dynamic loader finds
    // linked libraries. Only for fixed names of the program itself, never for outside input.
    bool loadSystem(const char* soname);
    // Leaves the library mapped for the rest of the process, as a linked one would be.
    void keepLoaded();
    bool isLoaded() const { return m_handle != nullptr; }
    // The address of an exported symbol, or nullptr.
    void* symbol(const char* name) const;
    void unload();
    // The loader's own explanation of the last failure (for logs, not for the user).
    QString errorText() const { return m_error; }

    // Whether the file at `path` is loaded by load() here and not unloaded since. A library
    // that was unloaded may stay mapped (the loader keeps objects with unique symbols, which
    // g++ emits for ordinary code), but nothing of it runs any more.
    static bool isOpenHere(const QString& path);

private:
    void forget();

    void* m_handle = nullptr;
    QString m_error;
};

// Whether the library at `path` is in use: loaded here (an application runs from it) or mapped
// by another running process of this user. Replacing or deleting it is safe otherwise.
bool IsLibraryInUse(const QString& path);
