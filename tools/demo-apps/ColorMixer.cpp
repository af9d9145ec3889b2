// Demo application "Смешивание цветов": three sliders and a swatch. Shows that a hosted
// application has its own window and event loop inside runApp.
#include "DemoAppExports.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QFrame>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

namespace {

QString g_helpFile;
// Stays 0 until a run of the window ends; exitApp only hands it on.
int32_t g_exitCode = 0;

} // namespace

ORVI_APP_EXPORT void setAppParams(const char16_t* /*openFile*/, const char16_t* helpFile)
{
    // fromUtf16 copies the text, so the caller's buffer need not outlive the call. Null becomes an
    // empty string, shown as a dash.
    g_helpFile = helpFile ? QString::fromUtf16(helpFile) : QString();
}

ORVI_APP_EXPORT void runApp()
{
    QDialog window;
    window.setWindowTitle(QStringLiteral("Смешивание цветов ") + QStringLiteral(DEMO_APP_VERSION));
    auto* layout = new QVBoxLayout(&window);
    auto* swatch = new QFrame;
    swatch->setMinimumSize(240, 120);
    // Without this the frame would not paint its palette's Window colour, and moving a slider
    // would show nothing.
    swatch->setAutoFillBackground(true);
    layout->addWidget(swatch);

    auto* form = new QFormLayout;
    QSlider* sliders[3];
    const char* names[3] = {"Красный", "Зелёный", "Синий"};
    // Reads all three sliders whichever one moved, so it must not run before the last of them
    // exists.
    auto update = [&] {
        QPalette p = swatch->palette();
        p.setColor(QPalette::Window, QColor(sliders[0]->value(), sliders[1]->value(), sliders[2]->value()));
        swatch->setPalette(p);
    };
    for (int i = 0; i < 3; ++i) {
        sliders[i] = new QSlider(Qt::Horizontal);
        sliders[i]->setRange(0, 255);
        // Set before connecting: a signal here would run update while later entries of the array
        // are still uninitialised. The starting colour is (90, 90, 200).
        sliders[i]->setValue(i == 2 ? 200 : 90);
        QObject::connect(sliders[i], &QSlider::valueChanged, &window, update);
        form->addRow(QString::fromUtf8(names[i]), sliders[i]);
    }
    layout->addLayout(form);
    // The starting values sent no signal to update, so the first colour is applied by hand.
    update();

    layout->addWidget(
        new QLabel(QStringLiteral("Справка: ") + (g_helpFile.isEmpty() ? QStringLiteral("—") : g_helpFile)));
    auto* back = new QCheckBox(QStringLiteral("Вернуться в окно управления"));
    layout->addWidget(back);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &window, &QDialog::reject);
    layout->addWidget(buttons);
    window.exec();
    // Read while the window still exists, since it owns the check box.
    g_exitCode = back->isChecked() ? 2 : 0;
}

ORVI_APP_EXPORT int32_t exitApp()
{
    return g_exitCode;
}
