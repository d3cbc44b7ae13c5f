#pragma once
// IBM code page 437 for Qt's codec registry ("IBM437", "CP437", "cp437",
// "437", "csPC8CodePage437", MIB 2011). Text that the code page cannot carry
// is written as a hexadecimal envelope of its UTF-16 units, "80" + 4 upper-case
// hex digits per unit + "FFFF", and such an envelope decodes back.

#include <QTextCodec>

class Q437Codec final : public QTextCodec {
public:
    // Creates and registers the one instance on the first call; Qt owns it and
    // it lives until exit. Safe to call from several threads.
    static Q437Codec* install();

    QByteArray name() const override;
    QList<QByteArray> aliases() const override;
    int mibEnum() const override;

protected:
    QString convertToUnicode(const char* in, int length, ConverterState* state) const override;
    QByteArray convertFromUnicode(const QChar* in, int length, ConverterState* state) const override;

private:
    Q437Codec() = default;
};
