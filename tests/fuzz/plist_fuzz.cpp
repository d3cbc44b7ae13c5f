// The XML property-list parser: a whole document read into Qt values
// (dictionaries, arrays and the scalar elements).
//
// Input: the document.

#include "fuzz_support.h"

#include "qt-svclib/plist/plistparser.h"

#include <QBuffer>
#include <QByteArray>
#include <QVariant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Corvanta::Fuzz::prepareProcess();
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    const QVariant value = PListParser::parsePList(&device);
    (void)value.toMap().size();
    return 0;
}
