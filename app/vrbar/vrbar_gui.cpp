#include "vrbar_gui.h"

VRBarGui::VRBarGui(const QString& logFilePath, QWidget* parent) : QDialog(parent), logFilePath(logFilePath) {}

VRBarGui::~VRBarGui() = default;
