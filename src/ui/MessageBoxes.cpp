/*
 * Shows modal message boxes described by Windows-style flags and translates the clicked button
 * back into an MB answer. The public functions that show a box all go through Show(), which
 * records the details, then either asks the installed hook or builds a QMessageBox. The hook and
 * the last details are static state shared by all callers, without locking.
 */
#include "ui/MessageBoxes.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Empty until SetMessageBoxHook() fills it; setting an empty function brings the real boxes back.
MessageBoxHook& Hook()
{
    static MessageBoxHook hook;
    return hook;
}

// Windows that stay on top would hide the box; they are made ordinary while it shows.
class TopMostLowering
{
public:
    TopMostLowering()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && (w->windowFlags() & Qt::WindowStaysOnTopHint)) {
                m_lowered.emplace_back(w);
                w->setWindowFlag(Qt::WindowStaysOnTopHint, false);
                // Changing a window flag hides the window, so it has to be shown again.
                w->show();
            }
        }
    }
    ~TopMostLowering()
    {
        // The box runs an event loop in which a lowered window may be deleted; its QPointer is
        // then null and is skipped.
        for (const QPointer<QWidget>& w : m_lowered) {
            if (w) {
                w->setWindowFlag(Qt::WindowStaysOnTopHint, true);
                w->show();
            }
        }
    }

private:
    std::vector<QPointer<QWidget>> m_lowered;
};

QString& LastDetails()
{
    static QString details;
    return details;
}

int Show(const QString& text, const QString& caption, unsigned flags, const QString& details = QString())
{
    // Stored before the hook is asked, since the hook's signature does not carry the details.
    LastDetails() = details;
    if (Hook())
        return Hook()(text, caption, flags);

    QMessageBox box;
    box.setWindowTitle(caption);
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    box.setText(shown);
    // What went wrong in full, for those who ask ("Подробности").
    if (!details.isEmpty()) {
        // This call creates the text edit that findChild() looks for below.
        box.setDetailedText(details);
        // Qt's box is 100 pixels high: the hint at the end of the details was cut off. Tall
        // enough for the whole text, up to a limit, and wide enough for its lines.
        if (auto* edit = box.findChild<QTextEdit*>()) {
            constexpr int Width = 480;
            edit->setMinimumWidth(Width);
            const QFontMetrics metrics(edit->font());
            int rows = 0;
            for (const QString& line : details.split(u'\n'))
                rows += std::max(1, int(std::ceil(metrics.horizontalAdvance(line) / double(Width - 30))));
            const int height = rows * metrics.lineSpacing() + 2 * edit->frameWidth() + 12;
            edit->setFixedHeight(std::clamp(height, 100, 320));
        }
    }
    // The whole digit is compared, not single bits: ICONWARNING, 0x30, contains the bits of both
    // ICONERROR and ICONQUESTION.
    switch (flags & 0xF0) {
    case MB::ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB::ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB::ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB::ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    QPushButton* yes = nullptr;
    QPushButton* no = nullptr;
    QPushButton* cancel = nullptr;
    switch (flags & 0xF) {
    case MB::YESNO:
        yes = box.addButton(QStringLiteral("Да"), QMessageBox::YesRole);
        no = box.addButton(QStringLiteral("Нет"), QMessageBox::NoRole);
        box.setDefaultButton(yes);
        box.setEscapeButton(no);
        break;
    case MB::OKCANCEL:
        // Cyrillic "ОК", as on the program's own dialogs.
        box.setDefaultButton(box.addButton(QStringLiteral("ОК"), QMessageBox::AcceptRole));
        cancel = box.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
        box.setEscapeButton(cancel);
        break;
    default:
        box.setDefaultButton(box.addButton(QStringLiteral("ОК"), QMessageBox::AcceptRole));
        break;
    }
    // Declared after the box, so the windows go back on top before the box is destroyed.
    TopMostLowering lowering;
    box.exec();
    const auto* clicked = box.clickedButton();
    // Esc and the close box count as the escape button, which gives IDNO here and IDCANCEL below.
    if (yes || no)
        return clicked == yes ? MB::IDYES : MB::IDNO;
    if (cancel && clicked == cancel)
        return MB::IDCANCEL;
    return MB::IDOK;
}

} // namespace

void ShowMessageBox(const QString& text, const QString& caption, unsigned flags, const QString& details)
{
    Show(text, caption, flags, details);
}

int AskMessageBox(const QString& text, const QString& caption, unsigned flags, const QString& details)
{
    return Show(text, caption, flags, details);
}

QString LastMessageBoxDetails()
{
    return LastDetails();
}

void ShowOkMessage(const QString& text, const QString& caption)
{
    Show(text, caption, MB::OK);
}

void SetMessageBoxHook(MessageBoxHook hook)
{
    Hook() = std::move(hook);
}
