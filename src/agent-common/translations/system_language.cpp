#include "agent-common/translations/system_language.h"

#include <QLocale>

namespace Corvanta::Common {

std::string systemLanguageCode()
{
    const QString name = QLocale::system().name();
    return name.section(QLatin1Char('_'), 0, 0).toLower().trimmed().toStdString();
}

} // namespace Corvanta::Common
