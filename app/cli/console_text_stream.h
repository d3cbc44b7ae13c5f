#pragma once
// The text stream corvanta-cli prints its result through: standard output or
// standard error in the locale's encoding. The direct-output flag is kept for
// the command line's sake; on this platform it changes nothing.

#include <QTextStream>

#include <cstdio>

class ConsoleTextStream : public QTextStream {
public:
    ConsoleTextStream(FILE* stream, bool directOutput)
        : QTextStream(stream, QIODevice::WriteOnly)
        , directOutput_(directOutput)
    {
    }
    ~ConsoleTextStream() override = default;

    bool directOutput() const { return directOutput_; }

private:
    bool directOutput_;
};
