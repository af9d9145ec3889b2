/*
 * Shares an install's transfers among its sources by measured speed. A caller picks a source,
 * reports the start under the file's index and later reports the end, which feeds the speeds used
 * by the next pick. Each record in m_running accounts for one unit of its source's running count,
 * so the two must change together. Sources are never removed, which keeps their indices valid.
 */
#include "installer/SourceSet.h"

#include <algorithm>

TSourceSet::TSourceSet(const QString& main, const QStringList& mirrors)
{
    QStringList all{main};
    all += mirrors;
    for (const QString& address : all) {
        const bool known = std::any_of(m_sources.begin(), m_sources.end(),
                                       [&](const Source& s) { return s.address == address; });
        // Addresses are compared as exact text, and the first occurrence keeps its place.
        if (!address.isEmpty() && !known) {
            Source source;
            source.address = address;
            m_sources.push_back(source);
        }
    }
    m_clock.start();
}

int TSourceSet::inUse() const
{
    return int(std::count_if(m_sources.begin(), m_sources.end(),
                             [](const Source& s) { return s.state == State::InUse; }));
}

std::optional<double> TSourceSet::speed(const Source& source) const
{
    if (source.bytes <= 0)
        return std::nullopt;
    // A transfer quicker than the clock still counts as fast, not as infinitely fast.
    return double(source.bytes) * 1000.0 / double(std::max<qint64>(source.msecs, 1));
}

std::optional<size_t> TSourceSet::pick() const
{
    // The floor keeps the division below valid while nothing is measured; the wait is then just
    // running + 1.
    double fastest = 1.0;
    for (const Source& s : m_sources) {
        if (const std::optional<double> v = speed(s))
            fastest = std::max(fastest, *v);
    }
    std::optional<size_t> best;
    double bestWait = 0;
    for (size_t i = 0; i < m_sources.size(); ++i) {
        const Source& s = m_sources[i];
        if (s.state != State::InUse)
            continue;
        // Two running at 1,000,000 bytes a second give 3 microseconds a byte, none running at
        // 400,000 gives 2.5, so the slower source wins.
        const double wait = double(s.running + 1) / speed(s).value_or(fastest);
        if (!best || wait < bestWait) {
            best = i;
            bestWait = wait;
        }
    }
    // With every source skipped the last one still answers for the error.
    if (!best && !m_sources.empty())
        best = m_sources.size() - 1;
    return best;
}

std::optional<size_t> TSourceSet::of(const QString& url) const
{
    std::optional<size_t> found;
    for (size_t i = 0; i < m_sources.size(); ++i) {
        const QString& address = m_sources[i].address;
        // The longest matching address wins, so one nested below another is found whatever their
        // order.
        if (url.startsWith(address) && (!found || address.size() > m_sources[*found].address.size()))
            found = i;
    }
    return found;
}

void TSourceSet::started(size_t source, size_t file)
{
    if (source >= m_sources.size())
        return;
    // A restarted file first gives up its old record, or the former source's running count would
    // stay too high.
    ended(file, false, 0);
    m_running[file] = {source, m_clock.elapsed(), inUse() > 1};
    ++m_sources[source].running;
}

bool TSourceSet::hurried(size_t file) const
{
    const auto it = m_running.find(file);
    return it != m_running.end() && it->second.hurried;
}

void TSourceSet::ended(size_t file, bool ok, qint64 bytes)
{
    const auto it = m_running.find(file);
    if (it == m_running.end())
        return;
    Source& s = m_sources[it->second.source];
    --s.running;
    // A failed transfer only frees its slot and leaves the measured speed alone.
    if (ok) {
        ++s.files;
        s.bytes += bytes;
        s.msecs += m_clock.elapsed() - it->second.since;
    }
    m_running.erase(it);
}

void TSourceSet::abandon()
{
    for (const auto& [file, running] : m_running)
        --m_sources[running.source].running;
    m_running.clear();
}

bool TSourceSet::skip(size_t source, const QString& reason)
{
    if (source >= m_sources.size())
        return false;
    Source& s = m_sources[source];
    // Checked before the count, so a repeat succeeds even with one source left, and the first
    // reason stays.
    if (s.state == State::Skipped)
        return true;
    if (inUse() < 2)
        return false;
    s.state = State::Skipped;
    s.reason = reason;
    return true;
}
