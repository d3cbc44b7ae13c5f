#pragma once
// The tray application's central object: a dialog that is never shown itself
// and owns the tray icon and its menu.

#include <QDialog>
#include <QString>

class VRBarGui : public QDialog {
    Q_OBJECT
public:
    explicit VRBarGui(const QString& logFilePath, QWidget* parent = nullptr);
    ~VRBarGui() override;

private:
    QString logFilePath;
};
