#pragma once
// Copying a file into place through the one atomic writer: the copy is
// written beside the target under the writer's temporary name, every byte
// checked, synced and then renamed over the target, so a reader never finds
// a part of it, a kill leaves only a temporary the next start removes, and a
// full disk is a failed copy with the old target still in place. The source
// may be a Qt resource (":/...").

#include <QString>

#include <string>

namespace Corvanta::Common {

// The mode that copies the source's own permission bits (a resource's are
// read-only for everyone).
inline constexpr unsigned kSourceMode = ~0u;

// Copies `source` over `target` (a link at the target is replaced, never
// followed). False, with the reason in *error, when the source cannot be
// read or the copy cannot be written; the target then stays as it was.
bool copyFileAtomically(const QString& source, const QString& target, unsigned mode = kSourceMode,
                        std::string* error = nullptr);

} // namespace Corvanta::Common
