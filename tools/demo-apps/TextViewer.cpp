// Demo application "Просмотр текста": shows the document the launcher hands over and the path
// of the version's help file. Its window runs inside runApp; the exit code chosen in the window
// tells the launcher whether to end (0) or to show its manager window again.
#include "DemoAppExports.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// Replaced by setAppParams and also by the window when the user opens another file, so the last
// choice stays until the next setAppParams.
QString g_openFile;
QString g_helpFile;
int32_t g_exitCode = 0;

// Never reports an error to its caller: a missing path or a file that does not open gives a
// message to show in place of the text.
QString LoadText(const QString& path)
{
    if (path.isEmpty())
        return QStringLiteral("(документ не передан)");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("Не удалось открыть файл:\n") + path;
    // A viewer, not an editor: large files are shown in part.
    const QByteArray bytes = f.read(4 * 1024 * 1024);
    // The limit above is 4,194,304 bytes, not characters: about two million Cyrillic letters at
    // two bytes each. Bytes that are not valid UTF-8 become replacement characters.
    return QString::fromUtf8(bytes);
}

} // namespace

ORVI_APP_EXPORT void setAppParams(const char16_t* openFile, const char16_t* helpFile)
{
    // Both strings are copied, so the caller's buffers are needed only during the call. Null
    // becomes an empty string, which runApp shows as a dash.
    g_openFile = openFile ? QString::fromUtf16(openFile) : QString();
    g_helpFile = helpFile ? QString::fromUtf16(helpFile) : QString();
}

ORVI_APP_EXPORT void runApp()
{
    // While the window is open, exitApp gives 0 rather than the code of an earlier run.
    g_exitCode = 0;
    QDialog window;
    window.setWindowTitle(QStringLiteral("Просмотр текста ") + QStringLiteral(DEMO_APP_VERSION));
    window.resize(560, 420);
    auto* layout = new QVBoxLayout(&window);

    auto* docLabel =
        new QLabel(QStringLiteral("Документ: ") + (g_openFile.isEmpty() ? QStringLiteral("—") : g_openFile));
    docLabel->setObjectName(QStringLiteral("documentPath"));
    docLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(docLabel);

    auto* text = new QPlainTextEdit(LoadText(g_openFile));
    text->setObjectName(QStringLiteral("documentText"));
    text->setReadOnly(true);
    // The stretch of 1 gives the text all the spare height when the window grows.
    layout->addWidget(text, 1);

    auto* open = new QPushButton(QStringLiteral("Открыть другой файл..."));
    // Captures locals of runApp by reference, which holds because clicks arrive only while
    // window.exec() below is running.
    QObject::connect(open, &QPushButton::clicked, &window, [&] {
        const QString path = QFileDialog::getOpenFileName(&window, QStringLiteral("Открыть"));
        // A cancelled file dialog returns an empty path; the current document then stays.
        if (!path.isEmpty()) {
            g_openFile = path;
            docLabel->setText(QStringLiteral("Документ: ") + path);
            text->setPlainText(LoadText(path));
        }
    });
    layout->addWidget(open);

    auto* help =
        new QLabel(QStringLiteral("Справка: ") + (g_helpFile.isEmpty() ? QStringLiteral("—") : g_helpFile));
    help->setObjectName(QStringLiteral("helpPath"));
    help->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(help);

    auto* endLauncher = new QRadioButton(QStringLiteral("После закрытия завершить работу (код 0)"));
    auto* showManager = new QRadioButton(QStringLiteral("После закрытия открыть окно управления (код 1)"));
    showManager->setObjectName(QStringLiteral("returnToManager"));
    // Radio buttons under one parent exclude each other, so with one checked from the start,
    // testing showManager alone is enough at the end.
    endLauncher->setChecked(true);
    layout->addWidget(endLauncher);
    layout->addWidget(showManager);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &window, &QDialog::reject);
    layout->addWidget(buttons);

    window.exec();
    // How the window was closed does not matter, only the chosen button. It must be read before
    // the window is destroyed with its children.
    g_exitCode = showManager->isChecked() ? 1 : 0;
}

ORVI_APP_EXPORT int32_t exitApp()
{
    return g_exitCode;
}
