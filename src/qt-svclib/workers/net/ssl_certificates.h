#pragma once
// Trusted root certificates of the server link. The agent's own bundle (a
// built-in resource) and, where configured, an extra CA file (a development
// CA) are appended to the process-wide default TLS configuration, which every
// later HTTPS connection starts from. The machine's own trust store stays in
// use beside them.

#include <QString>

namespace Corvanta::Common::Net {

struct CaCertificatesLoadResult {
    bool openFailed = false; // the file could not be opened; the counts are then 0
    int total = 0;           // certificates read from the file
    int expired = 0;         // of these, the ones whose expiry lies in the past
    int added = 0;           // growth of the default configuration's CA list
};

// Reads every PEM certificate of the file and appends them all (expired ones
// included, duplicates not checked) to the default TLS configuration.
// Logs "Error opening certificates file: {}" when the file cannot be opened.
CaCertificatesLoadResult addCaCertificatesFromFile(const QString& path);
// The built-in bundle (Corvanta::Common::CaBundleResourcePath).
CaCertificatesLoadResult addCaBundleCertificates();
int defaultCaCertificateCount();

// The server setting naming an extra CA file (PEM) trusted beside the bundle,
// used to reach a development server signed by its own CA.
extern const QString ExtraCaFileSetting; // "ExtraCaFile"
// Loads the file named by that setting once per process and path; false when
// the setting is empty or the file gave no certificate.
bool loadExtraCaFileFromSettings();

} // namespace Corvanta::Common::Net
