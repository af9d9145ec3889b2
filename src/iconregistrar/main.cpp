/*
 * Decodes the command line into strings, hands them to a registrar together with a console line
 * writer, and returns the result of its run as the exit code.
 */
#include "iconregistrar/IconRegistrar.h"
#include "platform/UserAccount.h"

#include <QFile>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    MakeNewFilesReadableByAll();
    QStringList arguments;
    // Starts at 1, since argv[0] is the program itself.
    for (int i = 1; i < argc; ++i)
        arguments.append(QFile::decodeName(argv[i]));
    // Console lines are UTF-8, whatever locale the caller passed on.
    const auto writeLine = [](const QString& line) {
        const QByteArray bytes = line.toUtf8() + '\n';
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
        std::fflush(stdout);
    };
    TIconRegistrar registrar(arguments, writeLine);
    return RunIconRegistrar(registrar, writeLine);
}
