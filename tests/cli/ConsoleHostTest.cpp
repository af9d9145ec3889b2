#include "cli/ConsoleHost.h"

#include "fixtures/QtPrinting.h"
#include "fixtures/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

namespace {

int Characters(const QString& text)
{
    return int(text.toUcs4().size());
}

TConsoleProgress Sample()
{
    TConsoleProgress p;
    p.name = QStringLiteral("Загружаем [2]b.dat...");
    p.filePercent = 50;
    p.sizes = QStringLiteral("146 k/293 k");
    p.totalPercent = 75;
    p.speed = QStringLiteral("97,6 k/с");
    p.timeLeft = QStringLiteral("осталось 0:02");
    return p;
}

} // namespace

TEST(ConsoleProgressLine, FitsTheTerminalGivingUpPartsInOrder)
{
    const QString long_ = QStringLiteral("Загружаем [12]библиотека-расчёта-прочности-конструкций.so...");
    struct Case
    {
        int columns;
        QString name;
        QString expected;
    };
    const QString sample = Sample().name;
    const std::vector<Case> cases = {
        {140, sample,
         "Загружаем [2]b.dat... [##########..........] 50% 146 k/293 k · всего 75% · 97,6 k/с · "
         "осталось 0:02"},
        // The time left goes first, then the speed.
        {99, sample, "Загружаем [2]b.dat... [##########..........] 50% 146 k/293 k · всего 75% · 97,6 k/с"},
        {83, sample, "Загружаем [2]b.dat... [##########..........] 50% 146 k/293 k · всего 75%"},
        // Then the bar shrinks, to ten cells at the least.
        {70, sample, "Загружаем [2]b.dat... [########.........] 50% 146 k/293 k · всего 75%"},
        {63, sample, "Загружаем [2]b.dat... [#####.....] 50% 146 k/293 k · всего 75%"},
        // Then the name loses its middle.
        {56, sample, "Загружа…dat... [#####.....] 50% 146 k/293 k · всего 75%"},
        {80, long_, "Загружаем [12]библи…-конструкций.so... [#####.....] 50% 146 k/293 k · всего 75%"},
        // Narrower than that: the total, then the sizes make room for a readable name.
        {40, sample, "Загру…t... [#####.....] 50% 146 k/293 k"},
        // Too little room for a name worth reading.
        {24, sample, "[#####.....] 50%"},
        {12, sample, "[#####....."},
        {1, sample, "["},
    };
    for (const Case& c : cases) {
        TConsoleProgress p = Sample();
        p.name = c.name;
        const QString line = ConsoleProgressLine(p, c.columns);
        EXPECT_EQ(line, c.expected) << c.columns;
        EXPECT_LE(Characters(line), std::max(c.columns - 1, 1)) << c.columns;
    }
    // Without a name nor a speed yet.
    TConsoleProgress bare = Sample();
    bare.name.clear();
    bare.speed.clear();
    bare.timeLeft.clear();
    EXPECT_EQ(ConsoleProgressLine(bare, 80), "[##########..........] 50% 146 k/293 k · всего 75%");
}

TEST(ConsoleColumns, TheTerminalThenColumnsThenEighty)
{
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = 57;
    size.ws_row = 20;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    ScopedEnvironment env;
    env.set("COLUMNS", "101");
    EXPECT_EQ(ConsoleColumns(slave), 57);
    EXPECT_EQ(ConsoleColumns(-1), 101);
    env.set("COLUMNS", "wide");
    EXPECT_EQ(ConsoleColumns(-1), 80);
    env.set("COLUMNS", std::nullopt);
    EXPECT_EQ(ConsoleColumns(-1), 80);
    close(slave);
    close(master);
}

// A skipped source is said on the error stream, never among the log lines: the line waiting for
// its " OK" still gets it. The file name in the reason comes from the catalogue.
TEST(ConsoleHost, ASkippedSourceIsSaidBesideTheLogWithoutControls)
{
    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    TConsoleHost host(outStream, errStream, false, {});
    host.LogLine(QStringLiteral("Загружаем [1]a.so..."));
    host.SourceSkipped(
        QStringLiteral("https://m.example/bin/"),
        QStringLiteral("a\x1b[2J.so: delivered bytes that differ from the catalogue's digests"));
    host.LogAppendOk();
    host.Finished(false);
    outStream.flush();
    EXPECT_EQ(out, QStringLiteral("Загружаем [1]a.so... OK\n"));
    EXPECT_EQ(err, QStringLiteral("orvi: источник https://m.example/bin/ больше не используется: "
                                  "a?[2J.so: delivered bytes that differ from the catalogue's digests\n"));
}
