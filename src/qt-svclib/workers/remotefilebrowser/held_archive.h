#pragma once
// A zip archive of held files (see held_path.h), written first in the
// agent's private temporary folder and then placed, 0600 and owned by the
// agent, under its name in a held folder. Every file is opened only when
// libzip reads it, through its held folder, never through a link and only
// as the regular file that was held: a file that changed since, or that is
// a FIFO, socket or device, fails the archive instead of being read.

#include "qt-svclib/filesystembrowser/held_path.h"

#include <QByteArray>

#include <string>
#include <vector>

namespace Corvanta::RemoteFileBrowser {

// Each file's entry is named "/" and its own name. An empty list archives
// nothing and places nothing (true). False (error says why) when a file
// cannot be read, two files share a name, the name is taken in the folder
// or the folder no longer lies where its path leads; nothing is left then.
bool writeHeldArchive(const std::vector<Corvanta::FsDetail::HeldEntry>& files,
                      const Corvanta::Common::HeldFolder& folder, const QByteArray& name, std::string& error);

} // namespace Corvanta::RemoteFileBrowser
