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
    bool isLoaded() const { return m_handle != nullptr; }
    // The address of an exported symbol, or nullptr.
    void* symbol(const char* name) const;
    void unload();
    // The loader's own explanation of the last failure (for logs, not for the user).
    QString errorText() const { return m_error; }

private:
    void* m_handle = nullptr;
    QString m_error;
};
