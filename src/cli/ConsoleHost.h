#pragma once

#include "installer/OrviUpdater.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QTextStream>

#include <functional>

// The parts of the console's progress line, widest first to go.
struct TConsoleProgress
{
    // The log line of the file being fetched ("Загружаем [2]b.dat..."), or empty.
    QString name;
    int filePercent = 0;
    // "146 k/293 k"
    QString sizes;
    int totalPercent = 0;
    // "97,6 k/с", or empty while unknown.
    QString speed;
    // "осталось 0:02", or empty while unknown.
    QString timeLeft;
};

// The progress line for a terminal `columns` wide: at most columns - 1 characters, so that it
// never wraps. The time left goes first, then the speed, then the bar shrinks to 10 cells, then
// the name loses its middle.
QString ConsoleProgressLine(const TConsoleProgress& progress, int columns);

// The width of the terminal on `fd`: as the terminal says, else COLUMNS, else 80.
int ConsoleColumns(int fd);

// The installer engine's host on a console: the log to standard output, errors with their
// details to standard error, and on a terminal a progress line redrawn in place.
class TConsoleHost : public TUpdaterHost
{
public:
    // `terminalFd` is the descriptor `err` writes to, measured for the width of the progress line.
    TConsoleHost(QTextStream& out, QTextStream& err, bool terminal, TUpdaterChoices choices,
                 int terminalFd = -1);

    void setEngine(TOrviUpdater* engine) { m_engine = engine; }
    // Runs on every wait turn of the engine.
    std::function<void()> onWait;
    // The messages of the errors reported so far.
    const QStringList& errors() const { return m_errors; }

    void LogLine(const QString& line) override;
    void LogAppendOk() override;
    void ShowError(const TInstallOutcome& error) override;
    void ProgressEvent(TDownloadProgress event) override;
    TUpdaterChoices Choices() const override { return m_choices; }
    void ProcessEvents() override;
    void Finished(bool) override { FlushPending(); }
    void SourceSkipped(const QString& address, const QString& reason) override;

private:
    // The last log line waits for a possible " OK" before it is written.
    void FlushPending();
    void ClearProgressLine();
    void DrawProgress();

    QTextStream& m_out;
    QTextStream& m_err;
    bool m_terminal;
    int m_terminalFd;
    int m_columns = 80;
    // The terminal's size changes seen when it was last measured.
    int m_resizes = -1;
    TUpdaterChoices m_choices;
    TOrviUpdater* m_engine = nullptr;
    QString m_pending;
    bool m_hasPending = false;
    bool m_progressShown = false;
    bool m_timerActive = false;
    QElapsedTimer m_clock;
    qint64 m_lastDraw = -1;
    TTransferRate m_rate;
    // Bytes arrived in this run so far, never less than shown before.
    qint64 m_arrived = 0;
    QStringList m_errors;
};
