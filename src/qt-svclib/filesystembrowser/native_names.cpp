// The text of a native name and back (see filesystembrowser.h): valid UTF-8
// is itself, every other byte B is U+EF00 + B.

#include "qt-svclib/filesystembrowser/filesystembrowser.h"

namespace {

constexpr char32_t kEscapeBase = 0xEF00;
constexpr char32_t kEscapeFirst = 0xEF80;
constexpr char32_t kEscapeLast = 0xEFFF;

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The code point of the valid UTF-8 sequence at s[i] (its length in len), or
// 0 with len 0 when the bytes there are no valid sequence of a character
// outside the escape range.
char32_t decodeAt(const unsigned char* s, int n, int i, int& len)
{
    const unsigned char lead = s[i];
    char32_t cp = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        len = 2;
        cp = lead & 0x1F;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3;
        cp = lead & 0x0F;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4;
        cp = lead & 0x07;
        least = 0x10000;
    } else {
        len = 0;
        return 0;
    }
    if (i + len > n) {
        len = 0;
        return 0;
    }
    for (int k = 1; k < len; ++k) {
        if (!continuation(s[i + k])) {
            len = 0;
            return 0;
        }
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    const bool valid = cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) &&
                       !(cp >= kEscapeFirst && cp <= kEscapeLast);
    if (!valid) {
        len = 0;
        return 0;
    }
    return cp;
}

void appendUtf8(QByteArray& out, char32_t cp)
{
    if (cp < 0x80) {
        out.append(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.append(static_cast<char>(0xC0 | (cp >> 6)));
        out.append(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.append(static_cast<char>(0xE0 | (cp >> 12)));
        out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.append(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.append(static_cast<char>(0xF0 | (cp >> 18)));
        out.append(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.append(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

QString FileSystemBrowser::textOf(const QByteArray& native)
{
    const auto* s = reinterpret_cast<const unsigned char*>(native.constData());
    const int n = native.size();
    QString out;
    out.reserve(n);
    int i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            out.append(QChar(s[i]));
            ++i;
            continue;
        }
        int len = 0;
        const char32_t cp = decodeAt(s, n, i, len);
        if (len == 0) {
            out.append(QChar(static_cast<char16_t>(kEscapeBase + s[i])));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out.append(QChar(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10))));
            out.append(QChar(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))));
        } else {
            out.append(QChar(static_cast<char16_t>(cp)));
        }
        i += len;
    }
    return out;
}

QByteArray FileSystemBrowser::nativePath(const QString& text)
{
    QByteArray out;
    out.reserve(text.size());
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const char16_t unit = text.at(i).unicode();
        char32_t cp = unit;
        if (unit == 0)
            return QByteArray();
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n && text.at(i + 1).unicode() >= 0xDC00 &&
            text.at(i + 1).unicode() <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text.at(i + 1).unicode() - 0xDC00);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            cp = 0xFFFD; // a lone surrogate has no bytes of its own
        }
        if (cp >= kEscapeFirst && cp <= kEscapeLast)
            out.append(static_cast<char>(cp - kEscapeBase));
        else
            appendUtf8(out, cp);
    }
    return out;
}
