#pragma once

#include "core/SettingsSchema.h"
#include "installer/CatalogueCache.h"
#include "installer/CatalogueRefresh.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class TDownloadThread;

// How a refresh asks a server not known to be a static host: the manager window and orvi post
// the form, the background check asks with GET.
enum class TCatalogueMethod
{
    Post,
    Get,
};

// The requests of one web catalogue refresh from the server of the settings, in as few round
// trips as the server allows:
// - a host known to be static (CatalogueCache) is asked with GET at once; one that refuses the
//   POST (405, 501) is asked again with GET and remembered, one remembered that refuses the GET
//   is asked with the POST again and forgotten;
// - with signing keys, the signature file of a static host is asked for together with the
//   catalogue (two jobs started at once); of another host only when its answer is not signed;
// - with a copy kept from the last merge, the catalogue is asked for only if it changed: a
//   "not modified" answer brings the kept copy back (TWebCatalogueAnswer::reused), to be
//   checked by MergeWebCatalogue as a fresh one is.
// Runs on the calling thread (Run), or with the jobs' completions on the main thread (Start).
class TCatalogueFetch
{
public:
    TCatalogueFetch(const TNetworkSettings& settings, TCatalogueMethod method);
    // Aborts the jobs still running: `done` does not run any more.
    ~TCatalogueFetch();
    TCatalogueFetch(const TCatalogueFetch&) = delete;
    TCatalogueFetch& operator=(const TCatalogueFetch&) = delete;

    // Every request on the calling thread, each job waited for as WaitForJob does.
    TWebCatalogueAnswer Run();
    // Starts the first requests; `done` runs on the main thread, from the last job's
    // completion, once Answer() is complete.
    void Start(std::function<void()> done);
    bool Finished() const { return m_finished; }
    // Jobs whose end was taken so far.
    int FinishedJobs() const { return m_finishedJobs; }
    const TWebCatalogueAnswer& Answer() const { return m_answer; }

private:
    // The jobs started together; the round is over when all have ended.
    struct Round
    {
        TDownloadThread* catalogue = nullptr;
        TDownloadThread* signature = nullptr;
        bool posted = false;
        int ended = 0;
        int size() const { return (catalogue ? 1 : 0) + (signature ? 1 : 0); }
    };

    void StartRound(bool post, bool catalogue, bool signature);
    TDownloadThread* NewJob(const QString& url, bool post, bool conditional, qint64 maxSize);
    void JobEnded();
    // Decides once a round is over: another round, or the answer.
    void Step();
    bool SwitchMethod(const TWebCatalogueAnswer& answer);
    void Signature(TWebCatalogueAnswer& answer, const Round& round);
    // The kept copy in place of a "not modified" answer.
    TWebCatalogueAnswer Reused(TWebCatalogueAnswer notModified) const;
    void Finish(TWebCatalogueAnswer answer);

    TNetworkSettings m_settings;
    TCatalogueMethod m_method;
    QString m_url;
    bool m_signing = false;
    bool m_knownStatic = false;
    std::optional<TKeptCatalogue> m_kept;
    bool m_switched = false;
    // The catalogue's last request was a POST.
    bool m_waitingPosted = false;
    bool m_async = false;
    bool m_closing = false;
    bool m_finished = false;
    int m_finishedJobs = 0;
    Round m_round;
    // The catalogue's answer while its signature file is fetched.
    std::optional<TWebCatalogueAnswer> m_waiting;
    TWebCatalogueAnswer m_answer;
    std::function<void()> m_done;
    // Freed with the fetch, never inside a completion.
    std::vector<std::unique_ptr<TDownloadThread>> m_jobs;
};
