#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

// The addresses one install fetches its files from: the main address first, then the mirrors,
// each serving the same tree. Any of them may serve any file, since the catalogue's digests
// decide whether the bytes are right. A source that fails a transfer or delivers wrong bytes is
// skipped for the rest of the run while another one is left; the last one is never skipped, so
// its failure stays the error the run reports.
class TSourceSet
{
public:
    enum class State
    {
        InUse,
        Skipped,
    };
    struct Source
    {
        QString address;
        State state = State::InUse;
        // Why it was skipped.
        QString reason;
        // Transfers that ended well, their bytes and the time they ran together.
        int files = 0;
        qint64 bytes = 0;
        qint64 msecs = 0;
        // Transfers on their way.
        int running = 0;
    };

    TSourceSet() = default;
    // `main` and then each mirror once, in order; empty addresses are left out.
    TSourceSet(const QString& main, const QStringList& mirrors);

    const std::vector<Source>& sources() const { return m_sources; }
    int inUse() const;
    // The source in use likely to finish one more transfer first: the fewest transfers running
    // for its speed. One not measured yet counts as fast as the fastest, so it gets tried; the
    // earlier one wins a tie. None when the set is empty.
    std::optional<size_t> pick() const;
    // The source whose address begins `url`.
    std::optional<size_t> of(const QString& url) const;

    // A transfer of the file at `file` begins from `source`.
    void started(size_t source, size_t file);
    // The transfer of `file` began while another source was in use: it was given fewer attempts.
    bool hurried(size_t file) const;
    // The transfer of `file` ended; `bytes` arrived when it went well.
    void ended(size_t file, bool ok, qint64 bytes);
    // Transfers still recorded as running are forgotten (they were stopped).
    void abandon();
    // Skips `source` when another one is in use; false (and nothing changes) otherwise.
    bool skip(size_t source, const QString& reason);

private:
    // Bytes a second, or none while unmeasured.
    std::optional<double> speed(const Source& source) const;

    struct Running
    {
        size_t source = 0;
        qint64 since = 0;
        bool hurried = false;
    };
    std::vector<Source> m_sources;
    std::map<size_t, Running> m_running;
    QElapsedTimer m_clock;
};
