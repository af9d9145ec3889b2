#include "platform/SharedLibrary.h"

#include "platform/ProcessList.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace {

struct FileId
{
    dev_t device;
    ino_t inode;
    bool operator==(const FileId&) const = default;
};

bool IdOf(const QString& path, FileId& id)
{
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

// The files loaded through load() and not unloaded yet, by the object that holds them (none
// for those kept loaded for good).
struct OpenLibraries
{
    std::mutex lock;
    std::vector<std::pair<const TSharedLibrary*, FileId>> open;
};

OpenLibraries& openLibraries()
{
    static OpenLibraries libraries;
    return libraries;
}

} // namespace

bool TSharedLibrary::load(const QString& path)
{
    unload();
    m_error.clear();
    // dlopen searches the library path for names without a slash; only a real file counts here.
    if (!QFileInfo(path).isAbsolute() || !QFileInfo(path).isFile()) {
        m_error = QStringLiteral("not a file: ") + path;
        return false;
    }
    m_handle = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* e = ::dlerror();
        m_error = e ? QString::fromLocal8Bit(e) : QStringLiteral("cannot load ") + path;
        return false;
    }
    FileId id{};
    if (IdOf(path, id)) {
        OpenLibraries& libraries = openLibraries();
        const std::lock_guard guard(libraries.lock);
        libraries.open.emplace_back(this, id);
    }
    return true;
}

bool TSharedLibrary::loadSystem(const char* soname)
{
    unload();
    m_error.clear();
    m_handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!m_handle) {
        const char* e = ::dlerror();
        m_error =
            e ? QString::fromLocal8Bit(e) : QStringLiteral("cannot load ") + QString::fromLatin1(soname);
        return false;
    }
    return true;
}

void TSharedLibrary::keepLoaded()
{
    // Still loaded, so still in use; it only has no holder any more.
    OpenLibraries& libraries = openLibraries();
    const std::lock_guard guard(libraries.lock);
    for (auto& entry : libraries.open) {
        if (entry.first == this)
            entry.first = nullptr;
    }
    m_handle = nullptr;
}

void* TSharedLibrary::symbol(const char* name) const
{
    return m_handle ? ::dlsym(m_handle, name) : nullptr;
}

void TSharedLibrary::unload()
{
    if (m_handle) {
        ::dlclose(m_handle);
        m_handle = nullptr;
        forget();
    }
}

void TSharedLibrary::forget()
{
    OpenLibraries& libraries = openLibraries();
    const std::lock_guard guard(libraries.lock);
    std::erase_if(libraries.open, [this](const auto& entry) { return entry.first == this; });
}

bool TSharedLibrary::isOpenHere(const QString& path)
{
    FileId id{};
    if (!IdOf(path, id))
        return false;
    OpenLibraries& libraries = openLibraries();
    const std::lock_guard guard(libraries.lock);
    return std::any_of(libraries.open.begin(), libraries.open.end(),
                       [&id](const auto& entry) { return entry.second == id; });
}

bool IsLibraryInUse(const QString& path)
{
    // This process's own mappings say nothing: an ended application's library may stay mapped.
    return TSharedLibrary::isOpenHere(path) || IsFileMappedByAnotherProcess(path);
}
