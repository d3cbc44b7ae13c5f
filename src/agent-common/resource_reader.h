#pragma once
// Reads the files built into the program (Qt resource paths such as
// ":/scripts/name.sh"). Everything that deploys or compares a built-in file
// goes through readResource, so tests can hand in their own resources.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace Corvanta::Common {

using ResourceReader = std::function<std::optional<QByteArray>(const QString& resourcePath)>;

// The bytes of the resource, or nothing when the program has no such resource.
std::optional<QByteArray> readResource(const QString& resourcePath);

// Replaces the reader (an empty function restores the program's resources).
void setResourceReader(ResourceReader reader);

// Installs a reader for the lifetime of the scope, then restores the previous.
class ScopedResourceReader {
public:
    explicit ScopedResourceReader(ResourceReader reader);
    ~ScopedResourceReader();
    ScopedResourceReader(const ScopedResourceReader&) = delete;
    ScopedResourceReader& operator=(const ScopedResourceReader&) = delete;

private:
    ResourceReader previous_;
};

} // namespace Corvanta::Common
