#pragma once

#include "installer/TransferPlan.h"
#include "net/Download.h"
#include "net/HostProtocols.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class TOrviInstallPackage;

// Jobs fetching files of a package ahead of the install sequence into staging, so that several
// transfers are on their way while the sequence waits for one; each file's job is taken over
// when the sequence reaches it. How many run at once follows the protocol the server answered
// over: dozens of streams of one HTTP/2 connection, a few connections on HTTP/1.1.
class TFetchAhead
{
public:
    // Starts the job for the file at `index` into `target`.
    using TStartJob = std::function<std::unique_ptr<TDownloadThread>(size_t index, const QString& target)>;
    using TTrace = std::function<void(const QString& text)>;

    TFetchAhead(TStartJob start, TTrace trace) : m_start(std::move(start)), m_trace(std::move(trace)) {}
    // A job still running is stopped, not waited out.
    ~TFetchAhead() { stop(); }
    TFetchAhead(const TFetchAhead&) = delete;
    TFetchAhead& operator=(const TFetchAhead&) = delete;

    // Files fetched at once, the sequence's own included: `setting` is the user's bound
    // ("UPDATES_PARALLEL_DOWNLOADS", kept to its range; 0 sets none), `protocol` what the server
    // of the files answered over so far.
    static int AtOnce(int setting, HostProtocols::TProtocol protocol);

    // A new sequence over `package` and its plan (both borrowed until stop), whose files come
    // from `server`, with as many fetched at once as AtOnce gives for `setting`.
    void begin(const TOrviInstallPackage* package, const std::vector<TFilePlan>* plans, int setting,
               const QString& server);
    // Starts jobs for the files after `current` that the sequence will fetch, while fewer than
    // the limit are fetched at once (the current one included).
    void fill(size_t current);
    // The job that fetched the file at `index` ahead, or null; it may well be done already.
    std::unique_ptr<TDownloadThread> take(size_t index);
    bool empty() const { return m_jobs.empty(); }
    // Received so far by the jobs fetching ahead.
    qint64 received() const;
    // Aborts every job fetching ahead and waits until all have ended.
    void stop();

private:
    // Takes the figure for the protocol the server answered over so far.
    void updateLimit();
    // Whether the file at `next` is one to fetch ahead into `target`: what the sequence will
    // refuse, reuse or copy, it handles itself when it gets there.
    bool fetchable(size_t next, const QString& target, const QStringList& busy) const;

    struct Job
    {
        std::unique_ptr<TDownloadThread> job;
        QString target;
    };
    TStartJob m_start;
    TTrace m_trace;
    const TOrviInstallPackage* m_package = nullptr;
    const std::vector<TFilePlan>* m_plans = nullptr;
    int m_setting = 0;
    QString m_server;
    // As AtOnce gave it last.
    size_t m_limit = 0;
    // By index in the package.
    std::map<size_t, Job> m_jobs;
    // Files before this index have been considered for fetching ahead.
    size_t m_scanned = 0;
};
