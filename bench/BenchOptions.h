#pragma once

// Command lines of the benchmarks: "--name value" pairs, each read by its own rule. An unknown
// name ends the run: a mistyped option would otherwise measure the defaults for minutes.
#include <QString>
#include <QStringList>

#include <functional>
#include <initializer_list>

struct TBenchOption
{
    const char* name;
    std::function<void(const QString& value)> take;
};

inline void ReadBenchOptions(const QStringList& args, std::initializer_list<TBenchOption> options)
{
    for (qsizetype i = 1; i < args.size(); i += 2) {
        const TBenchOption* found = nullptr;
        for (const TBenchOption& option : options) {
            if (args[i] == QLatin1String(option.name))
                found = &option;
        }
        if (!found || i + 1 >= args.size())
            qFatal("%s: unknown option or no value", qPrintable(args[i]));
        found->take(args[i + 1]);
    }
}
