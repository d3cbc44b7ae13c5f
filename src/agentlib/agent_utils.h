#pragma once
// Small services of the agent library that several workers share.

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

namespace Corvanta::AgentLib {

// Raw digest (not hexadecimal) of the file's content; empty when the file
// cannot be read. The security product integrations check files by SHA-256.
QByteArray fileHash(const QString& path, QCryptographicHash::Algorithm algorithm);

} // namespace Corvanta::AgentLib
