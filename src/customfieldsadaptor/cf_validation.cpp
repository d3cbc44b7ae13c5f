// Checks of a new custom-field value against the field's type and advanced
// settings, and its conversion into the JSON value the field stores.

#include "customfieldsadaptor/cf_records.h"

#include "base/clock.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTime>
#include <QUrl>

#include <limits>
#include <utility>

namespace CFAdaptor {

namespace {

const qint64 kIntMin = -2147483648LL;
const qint64 kIntMax = 2147483647LL;
const double kDecimalMin = -9999999.999999;
const double kDecimalMax = 9999999.999999;
const qint64 kMaxSecondsAsMillis = std::numeric_limits<qint64>::max() / 1000;

// Whole-text match ignoring letter case; a pattern that does not compile
// matches nothing.
bool matchesWhole(const QString& pattern, const QString& text)
{
    const QRegularExpression re(QRegularExpression::anchoredPattern(pattern),
                                QRegularExpression::CaseInsensitiveOption);
    return re.isValid() && re.match(text).hasMatch();
}

QString dayText(const QDate& d)
{
    return d.toString(QStringLiteral("yyyy-MM-dd"));
}

QDate dateOfSelected(const QString& entry)
{
    return QDate::fromString(entry.section(QLatin1Char(' '), 0, 0), QStringLiteral("yyyy-MM-dd"));
}

// The dates of a filter's "selected" list, skipping entries that are blank.
QList<QDate> listedDates(const QJsonArray& selected)
{
    QList<QDate> dates;
    for (const QJsonValue& v : selected) {
        const QString entry = v.toString();
        if (!entry.trimmed().isEmpty())
            dates << dateOfSelected(entry);
    }
    return dates;
}

QString joinDates(const QList<QDate>& dates)
{
    QStringList texts;
    for (const QDate& d : dates)
        texts << dayText(d);
    return texts.join(QStringLiteral(", "));
}

QDate todayUtc()
{
    return QDateTime::fromMSecsSinceEpoch(Corvanta::Common::Clock::instance().nowMs(), Qt::UTC).date();
}

// Digits only, read as seconds and turned into milliseconds; false when the
// text is no such number or its milliseconds do not fit 64 bits.
bool readSecondsAsMillis(const QString& value, qint64& millis)
{
    if (!matchesWhole(QStringLiteral("^\\d+$"), value))
        return false;
    bool ok = false;
    const qint64 seconds = value.toLongLong(&ok);
    if (!ok || seconds > kMaxSecondsAsMillis)
        return false;
    millis = seconds * 1000;
    return true;
}

bool keyHoldsValue(const QJsonObject& obj, const QString& key)
{
    const QJsonValue v = obj.value(key);
    return !v.isNull() && !v.isUndefined();
}

bool hasDecimalDigit(const QString& s)
{
    for (const QChar c : s) {
        if (c.isDigit())
            return true;
    }
    return false;
}

bool hasLower(const QString& s)
{
    for (const QChar c : s) {
        if (c.isLower())
            return true;
    }
    return false;
}

bool hasUpper(const QString& s)
{
    for (const QChar c : s) {
        if (c.isUpper())
            return true;
    }
    return false;
}

QString ipv4Pattern()
{
    const QString octet = QStringLiteral("(?:[0-1]?[0-9]?[0-9]|2[0-4][0-9]|25[0-5])");
    return QStringLiteral("^") + octet + QStringLiteral("\\.") + octet + QStringLiteral("\\.") + octet +
           QStringLiteral("\\.") + octet + QStringLiteral("$");
}

QString ipv6Pattern()
{
    const QString group = QStringLiteral("((?:[0-9A-Fa-f]{1,4}))((?::[0-9A-Fa-f]{1,4}))");
    return QStringLiteral("^") + group + QStringLiteral("*::") + group + QStringLiteral("*|") + group +
           QStringLiteral("{7}$");
}

QString plainTextOfHtml(const QString& html)
{
    QString text = html;
    const QRegularExpression tags(QStringLiteral("<[^>]*>.*?(<[^>]*>)?"));
    const QRegularExpression blanks(QStringLiteral("[\\s\\n]+"));
    if (tags.isValid())
        text.replace(tags, QStringLiteral(" "));
    if (blanks.isValid())
        text.replace(blanks, QStringLiteral(" "));
    return text.trimmed();
}

QString tooLong(int limit)
{
    return QStringLiteral("Value length should be less than %1 characters").arg(limit);
}

QString tooLongWithLength(int length, int limit)
{
    return QStringLiteral("Value length (%1) should be less than %2 characters").arg(length).arg(limit);
}

QString optionsText(const QMap<QString, QString>& options)
{
    return QStringLiteral("Acceptable values: %1").arg(options.keys().join(QStringLiteral(", ")));
}

} // namespace

bool CFAttribute::setValue(QString value, QString& error)
{
    error.clear();
    switch (type()) {
    case Type::CHECKBOX: {
        const QString v = value.toLower();
        if (v == QLatin1String("0") || v == QLatin1String("false") || v == QLatin1String("no")) {
            rawValue = false;
            return true;
        }
        if (v == QLatin1String("1") || v == QLatin1String("true") || v == QLatin1String("yes")) {
            rawValue = true;
            return true;
        }
        error = QStringLiteral("Acceptable values: 0, false, 1, true");
        return false;
    }
    case Type::NUMERIC: {
        bool ok = false;
        const qint64 n = matchesWhole(QStringLiteral("^[+-]?\\d+$"), value) ? value.toLongLong(&ok) : 0;
        if (!ok || n < kIntMin || n > kIntMax) {
            error = QStringLiteral("Value should be Integer between %1 and %2").arg(kIntMin).arg(kIntMax);
            return false;
        }
        if (!checkValueForMatchAdvancedFilters(QVariant(n), error, false, false))
            return false;
        rawValue = static_cast<double>(n);
        return true;
    }
    case Type::DECIMAL: {
        if (!value.contains(QLatin1Char('.')))
            value.append(QLatin1Char('.'));
        bool ok = false;
        double d = 0;
        if (matchesWhole(QStringLiteral("^[+-]?\\d*\\.\\d*$"), value))
            d = value.toDouble(&ok);
        if (ok) {
            QString whole = value.left(value.indexOf(QLatin1Char('.')));
            whole.remove(QLatin1Char('-'));
            const QString fraction = value.mid(value.lastIndexOf(QLatin1Char('.')));
            ok = whole.size() <= 7 && fraction.size() <= 7;
        }
        if (!ok) {
            error = QStringLiteral("Value should be Float between -9999999.999999 and 9999999.999999");
            return false;
        }
        if (!checkValueForMatchAdvancedFilters(QVariant(d), error, false, false))
            return false;
        rawValue = d;
        return true;
    }
    case Type::TEXT:
        if (value.size() > 200) {
            error = tooLong(200);
            return false;
        }
        rawValue = value;
        return true;
    case Type::TEXT_MULTILINE:
        if (value.size() > 10000) {
            error = tooLong(10000);
            return false;
        }
        rawValue = value;
        return true;
    case Type::TEXT_ENCRYPTED:
        if (!checkValueForMatchAdvancedFilters(QVariant(value), error, false, false))
            return false;
        rawValue = value;
        return true;
    case Type::EMAIL:
        if (!matchesWhole(QStringLiteral("\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}\\b"), value)) {
            error = QStringLiteral(
                "Value should be in basic RFC 5322 format (Latin letters in lower/upper cases, digits, @, _ and .)");
            return false;
        }
        rawValue = value;
        return true;
    case Type::URL: {
        const QString pattern = QStringLiteral(
            "https://(www\\.)?[-a-zA-Z0-9@:%._+~#=]{1,256}\\.[a-zA-Z0-9()]+\\b([-a-zA-Z0-9-._~!*'();:%@&=+\\$,/?#\\[\\]]*)");
        const QUrl url(value, QUrl::TolerantMode);
        if (!matchesWhole(pattern, value) || !url.isValid() || url.isRelative()) {
            error = QStringLiteral("Invalid URL or IP address");
            return false;
        }
        if (!value.startsWith(url.scheme() + QStringLiteral("://"))) {
            error = QStringLiteral("URL or IP address should start with 'scheme://'");
            return false;
        }
        rawValue = value;
        return true;
    }
    case Type::IP_ADDRESS: {
        const bool v4 = matchesWhole(ipv4Pattern(), value);
        const bool v6 = matchesWhole(ipv6Pattern(), value);
        if (!v4 && !v6) {
            error = QStringLiteral("Value should be in IPv4 or IPv6 format");
            return false;
        }
        if (!checkValueForMatchAdvancedFilters(QVariant(value), error, v4, v6))
            return false;
        rawValue = value;
        return true;
    }
    case Type::PHONE:
        if (!matchesWhole(QStringLiteral("^\\+[0-9]{1,3}[ 1-9]\\d{1,14}$"), value) || value.size() > 15) {
            error = QStringLiteral("Value should be in E.164 phone number format");
            return false;
        }
        rawValue = value;
        return true;
    case Type::DROPDOWN:
        if (!valueOptions.contains(value)) {
            error = optionsText(valueOptions);
            return false;
        }
        rawValue = value;
        return true;
    case Type::MULTI_SELECT: {
        QString list = value;
        list.replace(QLatin1Char(' '), QLatin1Char(',')).replace(QLatin1Char(';'), QLatin1Char(','));
        const QStringList pieces = list.split(QLatin1Char(','), Qt::SkipEmptyParts);
        bool ok = !value.isEmpty() && !pieces.isEmpty();
        for (const QString& piece : pieces) {
            if (!ok)
                break;
            ok = valueOptions.contains(piece);
        }
        if (!ok) {
            error = optionsText(valueOptions);
            return false;
        }
        rawValue = pieces.join(QStringLiteral(", "));
        return true;
    }
    case Type::NODE_MULTI_SELECT:
    case Type::CLIENT_MULTI_SELECT:
    case Type::CLIENT_LOCATION_MULTI_SELECT:
    case Type::NODE_DROPDOWN:
    case Type::CLIENT_DROPDOWN:
    case Type::CLIENT_LOCATION_DROPDOWN:
    case Type::ATTACHMENT:
        error = QStringLiteral("Field is read-only");
        return false;
    case Type::DATE:
    case Type::DATE_TIME: {
        const bool isDate = type() == Type::DATE;
        qint64 millis = 0;
        bool ok = readSecondsAsMillis(value, millis);
        if (!ok && isDate) {
            const QDate d = QDate::fromString(value, QStringLiteral("yyyy-MM-dd"));
            ok = d.isValid();
            if (ok)
                millis = QDateTime(d, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        } else if (!ok) {
            // yyyy-MM-ddTHH:mm:ss, read as UTC: date and time are parsed
            // apart so that the process's time zone plays no part.
            if (value.size() == 19 && value.at(10) == QLatin1Char('T')) {
                const QDate d = QDate::fromString(value.left(10), QStringLiteral("yyyy-MM-dd"));
                const QTime t = QTime::fromString(value.mid(11), QStringLiteral("HH:mm:ss"));
                ok = d.isValid() && t.isValid();
                if (ok)
                    millis = QDateTime(d, t, Qt::UTC).toMSecsSinceEpoch();
            }
        }
        if (!ok) {
            error = isDate ? QStringLiteral("Value should be unsigned integer (seconds since start of UNIX epoch) or "
                                            "in ISO Date (yyyy-MM-dd) format")
                           : QStringLiteral("Value should be unsigned integer (seconds since start of UNIX epoch) or "
                                            "in ISO DateTime (yyyy-MM-ddTHH:mm:ss) format");
            return false;
        }
        if (!checkValueForMatchAdvancedFilters(QVariant(millis), error, false, false))
            return false;
        rawValue = static_cast<double>(millis);
        return true;
    }
    case Type::TIME: {
        qint64 millis = 0;
        bool ok = readSecondsAsMillis(value, millis);
        if (!ok) {
            const QTime t = QTime::fromString(value, QStringLiteral("HH:mm:ss"));
            ok = t.isValid();
            if (ok)
                millis = t.msecsSinceStartOfDay();
        }
        if (!ok) {
            error = QStringLiteral(
                "Value should be unsigned integer (seconds since start of the day) or in ISO Time (HH:mm:ss) format");
            return false;
        }
        if (millis > 86400000) {
            error = QStringLiteral("Value should be between 0 and %1").arg(86400);
            return false;
        }
        rawValue = static_cast<double>(millis);
        return true;
    }
    case Type::WYSIWYG:
        if (value.size() > 200000) {
            error = tooLongWithLength(value.size(), 200000);
            return false;
        }
        rawValue = QJsonObject{{QLatin1String("html"), value}, {QLatin1String("text"), plainTextOfHtml(value)}};
        return true;
    case Type::IDENTIFIER: {
        if (value.size() > 100) {
            error = tooLongWithLength(value.size(), 100);
            return false;
        }
        if (value.contains(QLatin1Char(' '))) {
            error = QStringLiteral("Value cannot contain spaces");
            return false;
        }
        if (advancedSettings.contains(QLatin1String("identifier"))) {
            const QJsonObject affixes = advancedSettings.value(QLatin1String("identifier")).toObject();
            if (affixes.contains(QLatin1String("prefix")))
                value.prepend(affixes.value(QLatin1String("prefix")).toString());
            if (affixes.contains(QLatin1String("suffix")))
                value.append(affixes.value(QLatin1String("suffix")).toString());
        }
        rawValue = value;
        return true;
    }
    case Type::UNKNOWN:
        break;
    }
    return false;
}

bool CFAttribute::checkValueForMatchAdvancedFilters(const QVariant& value, QString& error, bool ipv4Match,
                                                     bool ipv6Match) const
{
    if (advancedSettings.isEmpty())
        return true;

    switch (type()) {
    case Type::NUMERIC: {
        if (!advancedSettings.contains(QLatin1String("numericRange")))
            return true;
        const QJsonObject range = advancedSettings.value(QLatin1String("numericRange")).toObject();
        qint64 min = kIntMin;
        qint64 max = kIntMax;
        if (keyHoldsValue(range, QStringLiteral("min")))
            min = qRound64(range.value(QLatin1String("min")).toDouble());
        if (keyHoldsValue(range, QStringLiteral("max")))
            max = qRound64(range.value(QLatin1String("max")).toDouble());
        const qint64 n = value.toLongLong();
        if (n < min || n > max) {
            error = QStringLiteral("Value should be Integer between %1 and %2").arg(min).arg(max);
            return false;
        }
        return true;
    }
    case Type::DECIMAL: {
        if (!advancedSettings.contains(QLatin1String("numericRange")))
            return true;
        const QJsonObject range = advancedSettings.value(QLatin1String("numericRange")).toObject();
        double min = kDecimalMin;
        double max = kDecimalMax;
        if (keyHoldsValue(range, QStringLiteral("min")))
            min = range.value(QLatin1String("min")).toDouble();
        if (keyHoldsValue(range, QStringLiteral("max")))
            max = range.value(QLatin1String("max")).toDouble();
        const double d = value.toDouble();
        if (d < min || d > max) {
            error = QStringLiteral("Value should be Float between %1 and %2")
                        .arg(QString::number(min, 'f', 6), QString::number(max, 'f', 6));
            return false;
        }
        return true;
    }
    case Type::TEXT_ENCRYPTED: {
        if (!advancedSettings.contains(QLatin1String("complexityRules")))
            return true;
        const QJsonObject rules = advancedSettings.value(QLatin1String("complexityRules")).toObject();
        const QString text = value.toString();
        int limit = 200;
        if (advancedSettings.contains(QLatin1String("maxCharacters")))
            limit = advancedSettings.value(QLatin1String("maxCharacters")).toInt(
                static_cast<int>(advancedSettings.value(QLatin1String("maxCharacters")).toDouble()));
        if (text.size() > limit) {
            error = tooLong(limit);
            return false;
        }
        if (rules.value(QLatin1String("greaterOrEqualThanSixCharacters")).toBool() && text.size() <= 5) {
            error = QStringLiteral("Value should contains 6 or more symbols");
            return false;
        }
        if (rules.value(QLatin1String("mustContainOneInteger")).toBool() && !hasDecimalDigit(text)) {
            error = QStringLiteral("Value should contains one or more digits");
            return false;
        }
        if (rules.value(QLatin1String("mustContainOneLowercaseLetter")).toBool() && !hasLower(text)) {
            error = QStringLiteral("Value should contains one or more lower case symbols");
            return false;
        }
        if (rules.value(QLatin1String("mustContainOneUppercaseLetter")).toBool() && !hasUpper(text)) {
            error = QStringLiteral("Value should contains one or more upper case symbols");
            return false;
        }
        return true;
    }
    case Type::IP_ADDRESS: {
        const QString wanted = advancedSettings.value(QLatin1String("ipAddressType")).toString();
        if (wanted == QLatin1String("IPV4") && !ipv4Match) {
            error = QStringLiteral("Value should be in IPv4 format");
            return false;
        }
        if (wanted == QLatin1String("IPV6") && !ipv6Match) {
            error = QStringLiteral("Value should be in IPv6 format");
            return false;
        }
        return true;
    }
    case Type::DATE:
    case Type::DATE_TIME: {
        if (!advancedSettings.contains(QLatin1String("dateFilters")))
            return true;
        const QJsonObject filters = advancedSettings.value(QLatin1String("dateFilters")).toObject();
        const QString filter = filters.value(QLatin1String("type")).toString();
        const QJsonArray selected = filters.value(QLatin1String("selected")).toArray();
        const QDate day = QDateTime::fromMSecsSinceEpoch(value.toLongLong(), Qt::UTC).date();
        const QString prefix = QStringLiteral("Value should be unsigned integer (seconds since start of UNIX epoch) or "
                                              "ISO equivalent ");
        if (filter == QLatin1String("EXCLUDE")) {
            const QList<QDate> dates = listedDates(selected);
            if (dates.contains(day)) {
                error = prefix + QStringLiteral("outside the exclude list: %1").arg(joinDates(dates));
                return false;
            }
        } else if (filter == QLatin1String("RANGE")) {
            if (selected.size() < 2) {
                error = QStringLiteral("Wrong date filter. Check it in UI please");
                return false;
            }
            QDate from = dateOfSelected(selected.first().toString());
            QDate to = dateOfSelected(selected.last().toString());
            if (from > to)
                std::swap(from, to);
            if (day < from || day > to) {
                error = prefix + QStringLiteral("between %1 and %2").arg(dayText(from), dayText(to));
                return false;
            }
        } else if (filter == QLatin1String("PAST_DATES_ONLY")) {
            const QDate today = todayUtc();
            if (day >= today) {
                error = prefix + QStringLiteral("less than %1").arg(dayText(today));
                return false;
            }
        } else if (filter == QLatin1String("FUTURE_DATES_ONLY")) {
            const QDate today = todayUtc();
            if (day <= today) {
                error = prefix + QStringLiteral("bigger than %1").arg(dayText(today));
                return false;
            }
        } else if (filter == QLatin1String("INCLUDE") && type() == Type::DATE) {
            const QList<QDate> dates = listedDates(selected);
            if (!dates.contains(day)) {
                error = prefix + QStringLiteral("inside the include list: %1").arg(joinDates(dates));
                return false;
            }
        }
        return true;
    }
    default:
        return true;
    }
}

} // namespace CFAdaptor
