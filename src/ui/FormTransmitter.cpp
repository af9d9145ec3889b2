#include "ui/FormTransmitter.h"

#include <QScreen>
#include <QShowEvent>

QFont FormFont(int pixels, bool bold)
{
    QFont f(QStringLiteral("Tahoma"));
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

TFormTransmitter::TFormTransmitter(QWidget* AOwner) : QDialog(AOwner)
{
    if (auto* owner = qobject_cast<TFormTransmitter*>(AOwner)) {
        m_settings = owner->m_settings;
        m_formMain = owner->m_formMain;
        QPalette p = palette();
        p.setColor(QPalette::Window, owner->palette().color(QPalette::Window));
        setPalette(p);
        setWindowIcon(owner->windowIcon());
    }
}

TFormTransmitter::~TFormTransmitter() = default;

void TFormTransmitter::showEvent(QShowEvent* event)
{
    const bool placed = testAttribute(Qt::WA_Moved);
    QDialog::showEvent(event);
    // Every window opens centred on the screen; Qt would centre an owned dialog on its owner.
    if (event->spontaneous() || placed)
        return;
    if (QScreen* s = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
        setAttribute(Qt::WA_Moved, false); // not a position anybody chose
    }
}
