#pragma once

#include <sys/types.h>

namespace Corvanta::Common {

// Device and inode: what a file or folder is, whatever its path says.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

} // namespace Corvanta::Common
