#include "agentlib/agent_utils.h"

#include "qt-shared/utils.h"

namespace Corvanta::AgentLib {

QByteArray fileHash(const QString& path, QCryptographicHash::Algorithm algorithm)
{
    return Utils::fileHash(path, algorithm);
}

} // namespace Corvanta::AgentLib
