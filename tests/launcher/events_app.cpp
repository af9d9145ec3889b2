// A stand-in application library that, like a real windowed application, processes the
// launcher's pending events while it runs. runApp returns once the test has set the application
// property "orviFixtureDone" (or after a minute, so that a broken test cannot hang); exitApp
// returns the number in ORVI_FIXTURE_EXIT.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QVariant>

#include <cstdint>
#include <cstdlib>

extern "C" {

__attribute__((visibility("default"))) void setAppParams(const char16_t*, const char16_t*) {}

__attribute__((visibility("default"))) void runApp()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    const QDeadlineTimer deadline(60 * 1000);
    while (!app->property("orviFixtureDone").toBool() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

__attribute__((visibility("default"))) int32_t exitApp()
{
    const char* code = std::getenv("ORVI_FIXTURE_EXIT");
    return code ? static_cast<int32_t>(std::atoi(code)) : 0;
}
}
