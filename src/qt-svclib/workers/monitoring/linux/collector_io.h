#pragma once
// The edge of every Linux collector: running a tool and reading a host file.
// Parsers get the text; only these two functions touch the machine (through
// the process-wide command runner and the host-file reader, both replaceable
// in tests).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace Corvanta::Collectors {

struct CommandOutput {
    QByteArray text;
    // The tool ran and its answer can be read: it ended with 0, or it ended
    // with another code but still printed a non-blank line. A tool that could
    // not start or timed out is never usable; its data set is left out.
    bool usable = false;
    // Started, ended in time, exit code 0.
    bool succeeded = false;
};

// Utils::runCommand (no shell, LC_ALL=C) with standard error merged.
CommandOutput runTool(const QString& program, const QStringList& arguments, int timeoutMs = 60000,
                      bool mergeChannels = true);

// Whole text of a host file (/proc, /sys, /etc); nullopt when unreadable.
std::optional<QString> readHostFile(const char* hostPath, std::size_t maxBytes = 4 * 1024 * 1024);

// Lines of the text, each trimmed, blank ones dropped.
QStringList trimmedLines(const QString& text);

// Byte escapes decoded: Octal is the kernel's \ooo (mountinfo, /proc/swaps:
// blanks, tabs, newlines, backslashes), Hex udev's and lsblk's \xHH. An
// escape that is not one is kept as it stands.
enum class ByteEscape { Octal, Hex };
QString decodeByteEscapes(const QString& text, ByteEscape kind);

// Where the collectors take their figures from. Direct: /proc, /sys, statvfs,
// utmpx and uname, read in this process; a tool is started only where no
// kernel file says the same. Commands: the tools themselves, kept as the
// reference the direct readers are measured against (corvanta-collect
// --source, --compare). Process-wide; Direct unless changed.
enum class CollectionSource { Commands, Direct };
CollectionSource collectionSource();
void setCollectionSource(CollectionSource source);
inline bool directSource()
{
    return collectionSource() == CollectionSource::Direct;
}

// Chooses the source for the lifetime of the scope, then restores the previous.
class ScopedCollectionSource {
public:
    explicit ScopedCollectionSource(CollectionSource source) : previous_(collectionSource())
    {
        setCollectionSource(source);
    }
    ~ScopedCollectionSource() { setCollectionSource(previous_); }
    ScopedCollectionSource(const ScopedCollectionSource&) = delete;
    ScopedCollectionSource& operator=(const ScopedCollectionSource&) = delete;

private:
    CollectionSource previous_;
};

// The first executable file named `program` in the directories of PATH (the
// environment the tools would be started with), as `which` finds it; empty
// when there is none. A name holding "/" is never looked up.
QString findOnPath(const QString& program);

} // namespace Corvanta::Collectors
