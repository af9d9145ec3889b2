// Feeds arbitrary bytes to the settings reader as a "global.cfg" file.
#include "core/KelSettings.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct Env
{
    QTemporaryDir dir;
    QString file;
    Env() : file(dir.filePath("global.cfg")) {}
};

Env& env()
{
    static Env e;
    return e;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Env& e = env();
    {
        QFile f(e.file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            abort();
        f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    TKelSettings s;
    s.SetFileName(e.file);
    if (s.ReadParametersList()) {
        // Whatever was read must write back and read again without trouble.
        const int count = s.Count();
        for (int i = 0; i < count; ++i) {
            (void)s.GetStrParameter(i);
            (void)s.GetFloatParameter(i);
        }
        if (s.WriteParametersList()) {
            TKelSettings again;
            again.SetFileName(e.file);
            if (!again.ReadParametersList())
                abort();
        }
    }
    return 0;
}
