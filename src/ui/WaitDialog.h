#pragma once

#include "ui/FormTransmitter.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QEventLoop;
class QLabel;
class QProgressBar;
class QPushButton;
class TRequest;
class TSimpleTimer;

// A small modal dialog that runs its requests one after another as soon as it is shown, shows
// which one runs and closes itself when the list is done. Cancel lets the running request end
// and starts no further one. The caller reads the results after exec() and then destroys it.
class TFormWait : public TFormTransmitter
{
    Q_OBJECT

public:
    explicit TFormWait(QWidget* AOwner = nullptr);
    ~TFormWait() override;

    // Each returns the new request, owned by the dialog, or null (nothing added) without a URL;
    // an upload also needs a file name.
    TRequest* add_request(const QString& caption, const QString& url, const QString& headers);
    TRequest* add_request(const QString& caption, const QString& url, const QString& headers,
                          std::unique_ptr<QByteArray> json);
    TRequest* add_request(const QString& caption, const QString& url, const QString& headers,
                          const QString& fileName, const QString& fileField);

    // Runs `task` in its turn with `caption` shown, as a request would run: for work that
    // waits for jobs of its own while processing events (a catalogue refresh).
    void add_task(const QString& caption, std::function<void()> task);

    // Pause between two requests in milliseconds; negative values are ignored.
    void set_delay(int ms);
    int delay() const { return m_delay; }
    const std::vector<std::unique_ptr<TRequest>>& requests() const { return m_requests; }
    bool cancelled() const { return m_cancelled; }

    QLabel* CaptionText;
    QProgressBar* ProgressBar;
    QLabel* CountLabel;
    QPushButton* CancelButton;

public slots:
    // Esc or the window's close: the cancel button while the list runs; closing only once it is
    // done.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

    void FormActivate();
    void Timer1Timer();
    void CancelButtonClick();

private:
    TRequest* append(std::unique_ptr<TRequest> request);
    // Waits m_delay ms while dispatching events; a cancel ends the wait early.
    void pause();

    std::atomic<bool> m_do_close{false};
    bool m_cancelled = false;
    bool m_activated = false;
    TRequest* m_current_request = nullptr; // one of m_requests
    std::vector<std::unique_ptr<TRequest>> m_requests;
    // What runs in turn: a request of m_requests, or a task.
    struct Step
    {
        QString caption;
        TRequest* request = nullptr;
        std::function<void()> task;
    };
    std::vector<Step> m_steps;
    std::unique_ptr<TSimpleTimer> m_timer;
    int m_delay = 100;
    QEventLoop* m_pauseLoop = nullptr; // the running pause, ended early by a cancel
};
