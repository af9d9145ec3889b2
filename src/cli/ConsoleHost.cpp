#include "cli/ConsoleHost.h"

#include "core/TextUtils.h"
#include "core/TransCodes.h"
#include "net/JobWait.h"
#include "platform/Terminal.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

namespace {

constexpr int FullBar = 20;
constexpr int ShortestBar = 10;

// Characters as a terminal counts them: code points, not UTF-16 units.
int Length(const QString& text)
{
    return int(text.size() -
               std::count_if(text.begin(), text.end(), [](QChar c) { return c.isLowSurrogate(); }));
}

// The first `length` characters of `text`.
QString Head(const QString& text, int length)
{
    const QList<uint> points = text.toUcs4();
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()),
                             std::clamp<qsizetype>(length, 0, points.size()));
}

// The last `length` characters of `text`.
QString Tail(const QString& text, int length)
{
    const QList<uint> points = text.toUcs4();
    const qsizetype n = std::clamp<qsizetype>(length, 0, points.size());
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData() + points.size() - n), n);
}

// `text` in at most `length` characters, its middle replaced by "…".
QString ShortenInTheMiddle(const QString& text, int length)
{
    const int have = Length(text);
    if (have <= length)
        return text;
    if (length <= 1)
        return length == 1 ? QStringLiteral("…") : QString();
    const int kept = length - 1;
    return Head(text, (kept + 1) / 2) + u'…' + Tail(text, kept / 2);
}

} // namespace

QString ConsoleProgressLine(const TConsoleProgress& progress, int columns)
{
    const int limit = std::max(columns - 1, 1);
    constexpr int Sizes = 1, Total = 2, Speed = 4, TimeLeft = 8, All = 15;
    const auto compose = [&](const QString& name, int bar, int parts) {
        const int filled = progress.filePercent * bar / 100;
        QString line = (name.isEmpty() ? QString() : name + u' ') + u'[' + QString(filled, u'#') +
                       QString(bar - filled, u'.') + QStringLiteral("] %1%").arg(progress.filePercent);
        if (parts & Sizes)
            line += u' ' + progress.sizes;
        if (parts & Total)
            line += QStringLiteral(" · всего %1%").arg(progress.totalPercent);
        if ((parts & Speed) && !progress.speed.isEmpty())
            line += QStringLiteral(" · ") + progress.speed;
        if ((parts & TimeLeft) && !progress.timeLeft.isEmpty())
            line += QStringLiteral(" · ") + progress.timeLeft;
        return line;
    };
    for (const int parts : {All, All & ~TimeLeft}) {
        QString line = compose(progress.name, FullBar, parts);
        if (Length(line) <= limit)
            return line;
    }
    const int excess = Length(compose(progress.name, FullBar, Sizes | Total)) - limit;
    const int bar = std::clamp(FullBar - excess, ShortestBar, FullBar);
    // The name gets what the rest leaves (a blank goes with it). A name cut to a few letters
    // says nothing: on a terminal that narrow the total goes, then the sizes.
    constexpr int ShortestName = 8;
    for (const int parts : {Sizes | Total, Sizes, 0}) {
        const int room = limit - Length(compose(QString(), bar, parts)) - 1;
        if (progress.name.isEmpty() ? room >= -1 : room >= std::min(ShortestName, Length(progress.name)))
            return compose(ShortenInTheMiddle(progress.name, room), bar, parts);
    }
    // Narrower than the bar itself: cut, still never wrapping.
    return Head(compose(QString(), bar, 0), limit);
}

int ConsoleColumns(int fd)
{
    if (const int columns = TerminalColumns(fd); columns > 0)
        return columns;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok && columns > 0 ? columns : 80;
}

TConsoleHost::TConsoleHost(QTextStream& out, QTextStream& err, bool terminal, TUpdaterChoices choices,
                           int terminalFd)
    : m_out(out), m_err(err), m_terminal(terminal), m_terminalFd(terminalFd), m_choices(choices)
{
    m_clock.start();
}

void TConsoleHost::LogLine(const QString& line)
{
    FlushPending();
    m_pending = line;
    m_hasPending = true;
}

void TConsoleHost::LogAppendOk()
{
    m_pending += QStringLiteral(" OK");
}

void TConsoleHost::FlushPending()
{
    if (!m_hasPending)
        return;
    ClearProgressLine();
    m_out << m_pending << '\n';
    m_out.flush();
    m_hasPending = false;
}

void TConsoleHost::ShowError(const TInstallOutcome& error)
{
    const QString& message = error.message;
    const QString& details = error.details;
    FlushPending();
    m_errors << message;
    // Names in the message and details come from the catalogue: no escape reaches the terminal.
    m_err << QStringLiteral("orvi: ") << WithoutControls(message) << '\n';
    for (const QString& line : details.split(u'\n', Qt::SkipEmptyParts))
        m_err << QStringLiteral("  ") << WithoutControls(line) << '\n';
    m_err.flush();
}

void TConsoleHost::SourceSkipped(const QString& address, const QString& reason)
{
    ClearProgressLine();
    m_err << QStringLiteral("orvi: источник ") << WithoutControls(address)
          << QStringLiteral(" больше не используется: ") << WithoutControls(reason) << '\n';
    m_err.flush();
}

void TConsoleHost::ProgressEvent(TDownloadProgress event)
{
    switch (event) {
    case TDownloadProgress::FileBegins:
    case TDownloadProgress::FileEnds:
        // The progress line is redrawn while a file downloads, like the dialog's 100 ms refresh.
        m_timerActive = event == TDownloadProgress::FileBegins;
        if (m_timerActive)
            m_rate.Reset();
        else
            ClearProgressLine();
        break;
    case TDownloadProgress::Changed:
        DrawProgress();
        break;
    case TDownloadProgress::FilesBegin:
    case TDownloadProgress::FilesEnd:
        break; // no size labels on a console
    }
}

void TConsoleHost::ProcessEvents()
{
    QCoreApplication::processEvents();
    SleepUntilAJobEnds(5);
    if (onWait)
        onWait();
    // The dialog's 100 ms refresh.
    if (m_timerActive && m_clock.elapsed() - m_lastDraw >= 100)
        DrawProgress();
}

void TConsoleHost::ClearProgressLine()
{
    if (!m_progressShown)
        return;
    m_err << QStringLiteral("\r\x1b[K");
    m_err.flush();
    m_progressShown = false;
}

void TConsoleHost::DrawProgress()
{
    // A pipe or a file gets the log lines only: no control characters.
    if (!m_terminal || !m_engine || !m_timerActive)
        return;
    const TOrviUpdater::Progress p = m_engine->progress();
    m_lastDraw = m_clock.elapsed();
    const qint64 done = p.totalDone + p.received;
    // The speed is of everything arriving, the files fetched ahead of the current one included.
    m_arrived = std::max(m_arrived, done + p.receivedAhead);
    m_rate.AddSample(m_lastDraw, m_arrived);
    const auto percent = [](qint64 part, qint64 whole) {
        return whole > 0 ? int(std::clamp<qint64>(part * 100 / whole, 0, 100)) : 0;
    };
    const auto size = [](qint64 bytes) {
        return FormatFileSize(qint32(std::min<qint64>(bytes, 0x7fffffff)));
    };
    TConsoleProgress parts;
    parts.name = m_hasPending ? m_pending : QString();
    parts.filePercent = percent(p.received, p.currentSize);
    parts.sizes = size(p.received) + u'/' + size(p.currentSize);
    parts.totalPercent = percent(done, p.totalSize);
    parts.speed = m_rate.SpeedText();
    parts.timeLeft = m_rate.LeftText(p.totalSize - m_arrived);
    // Measured again after the terminal was resized (SIGWINCH).
    if (const int resizes = TerminalResizes(); resizes != m_resizes) {
        m_resizes = resizes;
        m_columns = ConsoleColumns(m_terminalFd);
    }
    const QString line = ConsoleProgressLine(parts, m_columns);
    m_err << QStringLiteral("\r\x1b[K") << line;
    m_err.flush();
    m_progressShown = true;
}
