#include "platform/SharedLibrary.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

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

void* TSharedLibrary::symbol(const char* name) const
{
    return m_handle ? ::dlsym(m_handle, name) : nullptr;
}

void TSharedLibrary::unload()
{
    if (m_handle) {
        ::dlclose(m_handle);
        m_handle = nullptr;
    }
}
