#pragma once

#include "ui/FormTransmitter.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class TOrviVersionMgr;

// Tells the user that the background check found newer versions and asks whether the manager
// window is to open when the running application ends.
class TUpdatesFoundForm : public TFormTransmitter
{
    Q_OBJECT

public:
    explicit TUpdatesFoundForm(QWidget* AOwner = nullptr);
    ~TUpdatesFoundForm() override;

    // Builds the list of what is new from the catalogue (borrowed, read only here).
    void setVersionManager(TOrviVersionMgr* mgr);
    bool doShowManager() const;

    // The list text for a catalogue, compared with the launcher version `ownVersion`.
    static QString updatesListText(const TOrviVersionMgr& mgr, const QString& ownVersion);
    // The executable whose version counts as the launcher's; the running program by default.
    static void setOwnExecutablePath(const QString& path);

    QLineEdit* OutAppName;
    QCheckBox* CheckOpenManager;
    QPushButton* CancelButton;
};
