#pragma once

#include <QString>

#include <functional>

class QWidget;

// Modal message boxes with the Windows-style flags the launcher's texts were written for.
namespace MB {
enum : unsigned
{
    OK = 0x0,
    OKCANCEL = 0x1,
    YESNO = 0x4,
    ICONERROR = 0x10,
    ICONQUESTION = 0x20,
    ICONWARNING = 0x30,
    ICONINFORMATION = 0x40,
};
enum Answer : int
{
    IDOK = 1,
    IDCANCEL = 2,
    IDYES = 6,
    IDNO = 7
};
} // namespace MB

// Shows a modal box owned by the application; windows that stay on top are lowered while it
// shows. A carriage return in the text is a line break.
// `details` go behind the box's details button.
void ShowMessageBox(const QString& text, const QString& caption, unsigned flags,
                    const QString& details = QString());
// The same; returns the answer (MB::IDYES, MB::IDNO, ...).
int AskMessageBox(const QString& text, const QString& caption, unsigned flags,
                  const QString& details = QString());
// One OK button.
void ShowOkMessage(const QString& text, const QString& caption);

// Test seam: while set, boxes are not shown; the hook receives them and gives the answer.
using MessageBoxHook = std::function<int(const QString& text, const QString& caption, unsigned flags)>;
void SetMessageBoxHook(MessageBoxHook hook);
// The details of the last box shown or handed to the hook.
QString LastMessageBoxDetails();
