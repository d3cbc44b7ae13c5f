#pragma once
// The tray application's package: a tar archive (gzip-compressed or not)
// holding the program "vrbar" and optionally "vrbar.app.manifest". Root
// unpacks it into the program folder, so the package is checked member by
// member before anything is written: only those two names, only regular
// files, nothing else.

#include <QString>

namespace Corvanta::TrayLink {

// Unpacks the package into `folder` (which must exist and be private);
// false with `error` set when the package holds anything else than the
// allowed members or cannot be read. Nothing is left in `folder` on failure.
bool extractTrayPackage(const QString& archive, const QString& folder, QString& error);

// Unpacks into a private folder beside `programFolder` and moves each member
// into place by rename (the program keeps mode 0755). False when the package
// was refused or a rename failed.
bool installTrayPackage(const QString& archive, const QString& programFolder, QString& error);

} // namespace Corvanta::TrayLink
