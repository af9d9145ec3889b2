#pragma once

#include "ui/FormTransmitter.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// Shows the what's-new text of one version; opened from the manager window.
class TWhatsNewForm : public TFormTransmitter
{
    Q_OBJECT

public:
    explicit TWhatsNewForm(QWidget* AOwner = nullptr);
    ~TWhatsNewForm() override;

    void InitData(const QString& appName, const QString& verName, const QString& whatsNew);

    QLineEdit* OutAppName;
    QLineEdit* OutVerName;
    QPlainTextEdit* OutWhatsNew;
    QPushButton* CancelButton;
};
