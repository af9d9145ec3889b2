#include "ui/FormTransmitter.h"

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
