/*
 * Runs a list of requests and tasks on the main thread inside a modal dialog, then closes it. The
 * add_ methods fill m_steps, the first show schedules FormActivate, and that walks the list in
 * order. It does not close the window itself: it raises m_do_close, which a timer on another
 * thread polls before posting the close back to the main thread. A cancel sets m_cancelled, which
 * the walk checks around each step and which decides the dialog's result. Add all steps before the
 * dialog is shown.
 */
#include "ui/WaitDialog.h"

#include "net/SimpleTimer.h"
#include "net/Wait.h"

#include <QEventLoop>
#include <QFrame>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <typeinfo>

TFormWait::TFormWait(QWidget* AOwner) : TFormTransmitter(AOwner)
{
    // A plain form (of no derived class) lends its colour too; a launcher window already has
    // through the base.
    const std::type_info* ownerClass = AOwner ? &typeid(*AOwner) : nullptr;
    // typeid gives the owner's dynamic type, so only an exact QWidget or QDialog matches and a
    // derived class does not. The null test comes first because typeid on a dereferenced null
    // pointer throws.
    if (ownerClass && (*ownerClass == typeid(QWidget) || *ownerClass == typeid(QDialog))) {
        QPalette p = palette();
        p.setColor(QPalette::Window, AOwner->palette().color(QPalette::Window));
        setPalette(p);
    }
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    QFont tahoma(QStringLiteral("Tahoma"));
    tahoma.setPointSize(8);
    setFont(tahoma);
    setFixedSize(290, 137);

    auto* panel = new QFrame(this);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);
    panel->setGeometry(0, 0, 290, 137);

    auto* picture = new QLabel(panel);
    QImageReader reader(QStringLiteral(":/orvi/global_update.svg"));
    reader.setScaledSize(QSize(32, 32));
    picture->setPixmap(QPixmap::fromImage(reader.read()));
    picture->setGeometry(16, 14, 32, 32);

    QFont bold = tahoma;
    bold.setBold(true);
    auto* please = new QLabel(QStringLiteral("Подождите, пожалуйста..."), panel);
    please->setFont(bold);
    please->setGeometry(60, 22, 210, 16);

    CaptionText = new QLabel(panel);
    CaptionText->setObjectName(QStringLiteral("CaptionText"));
    CaptionText->setWordWrap(true);
    CaptionText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    CaptionText->setGeometry(60, 46, 193, 28);

    ProgressBar = new QProgressBar(panel);
    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    ProgressBar->setTextVisible(false);
    ProgressBar->setGeometry(60, 78, 170, 14);

    CountLabel = new QLabel(QStringLiteral("0/0"), panel);
    CountLabel->setObjectName(QStringLiteral("CountLabel"));
    CountLabel->setFont(bold);
    CountLabel->setGeometry(236, 77, 48, 16);

    CancelButton = new QPushButton(QStringLiteral("Отмена"), panel);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    CancelButton->setGeometry(105, 102, 80, 25);
    // Buttons in a QDialog are auto-default otherwise, and Enter would then cancel the run.
    CancelButton->setAutoDefault(false);
    connect(CancelButton, &QPushButton::clicked, this, [this] { CancelButtonClick(); });

    // FormCreate
    m_timer = std::make_unique<TSimpleTimer>(50, false);
    m_timer->SetOnTimer([this](TSimpleTimer*) { Timer1Timer(); });
    m_timer->SetActive(true);
}

TFormWait::~TFormWait()
{
    // FormDestroy
    if (m_current_request)
        CancelButtonClick();
    // The timer's handler reaches into this window: it goes before anything else.
    StopTimer(m_timer);
    m_requests.clear();
}

// Shared end of the add_request overloads. The request is stored first, then the step takes its
// raw pointer; that pointer stays valid when m_requests grows, since only the unique_ptr moves and
// not the request.
TRequest* TFormWait::append(std::unique_ptr<TRequest> request)
{
    m_requests.push_back(std::move(request));
    m_steps.push_back({m_requests.back()->caption(), m_requests.back().get(), {}});
    return m_requests.back().get();
}

void TFormWait::add_task(const QString& caption, std::function<void()> task)
{
    // An empty function is dropped, as calling it in FormActivate would throw. The null request
    // marks the step as a task.
    if (task)
        m_steps.push_back({caption, nullptr, std::move(task)});
}

TRequest* TFormWait::add_request(const QString& caption, const QString& url, const QString& headers)
{
    if (url.isEmpty())
        return nullptr;
    return append(std::make_unique<TRequest>(caption, url, headers));
}

TRequest* TFormWait::add_request(const QString& caption, const QString& url, const QString& headers,
                                 std::unique_ptr<QByteArray> json)
{
    if (url.isEmpty())
        return nullptr;
    auto request = std::make_unique<TRequest>(caption, url, headers);
    // The body has to be in place before append, which hands the request over to the list.
    request->init_json_request(std::move(json));
    return append(std::move(request));
}

TRequest* TFormWait::add_request(const QString& caption, const QString& url, const QString& headers,
                                 const QString& fileName, const QString& fileField)
{
    if (url.isEmpty() || fileName.isEmpty())
        return nullptr;
    auto request = std::make_unique<TRequest>(caption, url, headers);
    request->init_file_request(fileName, fileField);
    return append(std::move(request));
}

void TFormWait::set_delay(int ms)
{
    // Zero is accepted and turns the pause off.
    if (ms >= 0)
        m_delay = ms;
}

void TFormWait::showEvent(QShowEvent* event)
{
    TFormTransmitter::showEvent(event);
    // Only the first show starts the list; showing the window again does not run the steps twice.
    if (!m_activated) {
        m_activated = true;
        // Once the modal loop runs, so that the dialog is on screen while the list runs.
        QTimer::singleShot(0, this, [this] { FormActivate(); });
    }
}

void TFormWait::FormActivate()
{
    m_do_close = false;
    // The length is fixed here, and `step` below refers into m_steps, so a running step must not
    // add further ones. With a single step the bar and counter stay hidden; with none the loop is
    // skipped and the dialog closes on a later tick.
    const int n = static_cast<int>(m_steps.size());
    ProgressBar->setVisible(n > 1);
    CountLabel->setVisible(n > 1);
    ProgressBar->setRange(0, n);
    for (int i = 1; i <= n; ++i) {
        // Pauses fall between steps only: three steps at the default 100 ms wait twice, 200 ms in
        // total.
        if (i > 1)
            pause();
        // Catches a cancel made before the first step or during the pause, so the next step is not
        // started.
        if (m_cancelled)
            break;
        const Step& step = m_steps[size_t(i - 1)];
        m_current_request = step.request;
        // The value is set before the step runs: with three steps the display reads 3/3 while the
        // last is still working.
        ProgressBar->setValue(i);
        CountLabel->setText(QStringLiteral("%1/%2").arg(i).arg(n));
        CaptionText->setText(step.caption);
        // Lets the new caption and counter be painted before the step begins.
        QCoreApplication::processEvents();
        if (step.request)
            step.request->start();
        else
            step.task();
        if (m_cancelled)
            break;
    }
    m_current_request = nullptr;
    // Set only after the walk is over, since from here on the timer may post the close and
    // reject() really closes.
    m_do_close = true;
    CancelButton->setEnabled(false);
}

void TFormWait::pause()
{
    if (m_delay <= 0 || m_cancelled)
        return;
    QEventLoop loop;
    // The loop is the receiver of the timer, so when a cancel ends the pause early, the pending
    // shot goes away with the loop.
    QTimer::singleShot(m_delay, &loop, &QEventLoop::quit);
    m_pauseLoop = &loop;
    loop.exec();
    m_pauseLoop = nullptr;
}

void TFormWait::Timer1Timer()
{
    // On the timer's thread: only the flag is read here, the close runs on the main thread.
    if (!m_do_close)
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Several ticks can queue a close before the first one is handled; the later ones find
            // the window hidden and do nothing. Calling done directly lets a finished run return
            // Accepted, which reject() could not.
            if (isVisible())
                done(m_cancelled ? QDialog::Rejected : QDialog::Accepted);
        },
        Qt::QueuedConnection);
}

// Does not close the window: it marks the run as cancelled, and FormActivate then leaves its loop.
// Clearing m_current_request keeps a second click from cancelling the same request again, and
// quitting m_pauseLoop saves waiting out the delay.
void TFormWait::CancelButtonClick()
{
    if (m_current_request)
        m_current_request->cancel();
    m_current_request = nullptr;
    m_cancelled = true;
    if (m_pauseLoop)
        m_pauseLoop->quit();
}

// Esc, and the window manager's close through QDialog::closeEvent. Leaving while a request runs
// would return to a caller whose results are not there yet: that cancels instead.
void TFormWait::reject()
{
    if (m_do_close)
        TFormTransmitter::reject();
    else if (CancelButton->isEnabled())
        CancelButtonClick();
}
