#pragma once
// What the agent itself knows about a downloadable component: its names, the
// folder that keeps its archive under the components directory, the archive's
// file name for a version, and how the archive is installed and checked. The
// owner of a component (the patch engine wrapper, the tray link, the
// remote-control and security-product integrations) creates one when it runs
// an update and may set the three callables; the component updater does the
// rest.

#include <functional>
#include <string>

namespace Corvanta::Common::Updates {

class Component;

class ComponentDefinition {
public:
    // (record, archive path) -> installed
    using InstallFunction = std::function<bool(const Component&, const std::string&)>;
    // (record, component folder) -> the installed component is sound
    using ValidationFunction = std::function<bool(const Component&, const std::string&)>;
    using InstallDirectoryFunction = std::function<std::string()>;

    virtual ~ComponentDefinition();

    // Absent: the updater unpacks the archive into the component's folder.
    InstallFunction installFunction;
    // Absent: only the installed-files check applies.
    ValidationFunction validationFunction;
    // Absent (or empty result): the files are checked in the component's folder.
    InstallDirectoryFunction installDirectoryFunction;

    // File name stem and log name.
    virtual std::string componentName() const = 0;
    // Matched against a record's name_; the suffix of the updater's distress codes.
    virtual std::string componentKey() const = 0;
    // False: the updater only downloads.
    virtual bool isInstallable() const { return true; }
    // False: the installed files are not compared with the archive.
    virtual bool checkInstalledFiles() const { return true; }
    // The component's folder under the components directory.
    virtual std::string folderName() const = 0;
    // "<componentName>_<version>.zip"
    virtual std::string fileName(const std::string& version) const;
    // "^<componentName>_(.+)\.zip$"
    virtual std::string fileNamePattern() const;
    // The version within a name that fileName produces (whatever its prefix
    // and suffix are); empty for any other name or a name without a version.
    virtual std::string versionFromFileName(const std::string& fileName) const;
    // True: a record without a digest is refused.
    virtual bool isHashEnforced() const { return true; }
    // The record's url_.
    virtual std::string downloadUrl(const Component& record) const;
};

// True when the archive's files (entries of non-zero size) are not all present
// in the target directory with their sizes. A missing archive gives `verify`
// (after the error "Zip file {} does not exists."), `verify` false gives
// false, an unreadable archive gives true, any other fault `verify`.
bool IsAnyFileMissing(const std::string& archive, const std::string& target, bool verify);

// Versions become file names: only [A-Za-z0-9._+-], not empty, no "..".
bool isSafeComponentVersion(const std::string& version);

} // namespace Corvanta::Common::Updates
