#pragma once
// The pass phrase from which the local credential store derives its key. It
// is a per-installation secret, not a value built into the programs: read
// from a root-only file in the configuration folder, and created there with a
// random value on first use. Records written under one value are read under
// the same value, so the file is never replaced once it exists; an
// installation may deploy its own value in it beforehand.
//
// The value is never logged.

#include <cstddef>
#include <string>

namespace Corvanta::Common {

// 202 printable characters: letters, digits, blanks and ; [ ] - . '
inline constexpr std::size_t LocalCryptoPassPhraseLength = 202;
inline constexpr char LocalCryptoPassPhraseAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 ;[]-.'";

// <configuration folder>/local_crypto.key, under the install root.
std::string localCryptoPassPhraseFile();

// The installation's pass phrase; empty (with an error line) when the file
// can neither be read nor created. Cached per file after the first success.
std::string localCryptoPassPhrase();

// Reads the secret kept in the file at path, or creates the file (mode 0600,
// parent folders 0700) with `length` random characters of `alphabet`. The
// file is published atomically: concurrent first users all get the value
// that was written first. A symbolic link, a non-regular or an empty file is
// refused. False (and an error line without the value) on failure.
bool loadOrCreateSecret(const std::string& path, std::size_t length, const std::string& alphabet,
                        std::string& secret);

} // namespace Corvanta::Common
