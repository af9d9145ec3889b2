/*
 * Runs a helper program to its end and turns the result into success or a list of error texts, the
 * program's own messages taking precedence over a general reason.
 */
#include "installer/HelperProgram.h"

#include "platform/ProgramRunner.h"

THelperRun RunHelperProgram(const ProgramRunner& runner, const QString& file, const QString& parameters,
                            bool elevate)
{
    // The HelperWaitMsecs bound applies only without elevation; an elevated run passes -1 instead.
    const TProgramResult result =
        runner.runAndWait(file, parameters, elevate, elevate ? -1 : HelperWaitMsecs);
    THelperRun run(result.started && result.status == 0);
    if (run.ok)
        return run;
    // Only a line with ERROR at its very start counts; trimming also drops the carriage return
    // that splitting at line feeds leaves.
    for (const QString& line : QString::fromUtf8(result.output).split(u'\n')) {
        if (line.startsWith(QLatin1String("ERROR")))
            run.errors << line.trimmed();
    }
    if (!run.errors.isEmpty())
        return run;
    // Status 0 after a start has already returned as success, so the last branch gets only
    // positive codes, such as 3.
    if (!result.started)
        run.errors << QStringLiteral("Программа не запущена");
    else if (result.refused)
        run.errors << QStringLiteral("Права администратора не получены");
    else if (result.timedOut)
        run.errors << QStringLiteral("Программа не завершилась за %1 с").arg(HelperWaitMsecs / 1000);
    else if (result.status < 0)
        run.errors << QStringLiteral("Программа завершена сигналом");
    else
        run.errors << QStringLiteral("Программа завершилась с кодом %1").arg(result.status);
    return run;
}

THelperRun RunHelperProgramHere(const QString& file, const QString& parameters, bool elevate)
{
    return RunHelperProgram(ProgramRunner(), file, parameters, elevate);
}
