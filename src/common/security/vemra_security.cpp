#include "common/security/vemra_security.h"

#include "common/security/aes_gcm.h"
#include "logging/vr_log.h"

#include <mutex>

namespace {

const VemraSecurity::Status kRegistry[VemraSecurity::kStatusCount] = {
    {-404, "RESERVED", "Error code is reserved and should not be registered."},
    {-404, "UNREGISTERED", "Error code is not registered."},
    {0, "SECURITY_READ_OK", "Successful execution on read."},
    {0, "SECURE_WRITE_OK", "Successful execution on write."},
    {0, "SECURE_DELETE_OK", "Successful execution on delete."},
    {-100, "SECURE_WRITE_PARAMKEY", "Invalid Parameter: Key cannot be empty on write."},
    {-101, "SECURE_WRITE_PARAMVALUE", "Invalid Parameter: Value cannot be empty on write."},
    {-102, "SECURE_WRITE_PARAMCB", "Invalid Parameter: Callback cannot be empty on write."},
    {-103, "SECURE_WRITE_CBINVOKED", "Secure write failed, callback was invoked."},
    {-104, "SECURE_WRITE_FAILED_NOCB", "Secure write failed, no callback to invoke."},
    {-105, "SECURE_WRITE_SECONDARY_METHOD_OK", "Secondary method succeeded on write."},
    {-106, "SECURE_WRITE_SECONDARY_METHOD_FAILED", "Secondary method failed on write."},
    {-107, "SECURE_WRITE_FAILED_DEFAULTINVOKED", "Default option succeeded on write."},
    {-108, "SECURE_WRITE_FAILED_DEFAULTFAILED", "Default option failed on write."},
    {-200, "SECURE_READ_PARAMKEY", "Invalid Parameter: Key cannot be empty on read."},
    {-201, "SECURE_READ_FAILED_NOCB", "Secure read failed, no callback to invoke."},
    {-202, "SECURE_READ_SECONDARY_METHOD_OK", "Secondary method succeeded on read."},
    {-203, "SECURE_READ_SECONDARY_METHOD_FAILED", "Secondary method failed on read."},
    {-204, "SECURE_READ_FOUND_INSECURE_DATA", "Default option succeeded on read."},
    {-205, "SECURE_READ_MISSING", "Read found no data."},
    {-300, "SECURE_DELETE_PARAMKEY", "Invalid Parameter: Key cannot be empty on delete."},
    {-301, "SECURE_DELETE_NOCB", "Delete occured, no callback to invoke."},
};

std::mutex g_passMutex;
std::string g_appPass;
bool g_appPassResolved = false;
std::function<std::string()> g_appPassProvider;

// This platform has no key store: the hooks never handle a request.
bool writePrimary(const std::string&, const std::string&, bool) { return false; }
bool readPrimary(const std::string&, std::string&) { return false; }
void removePrimary(const std::string&) {}

} // namespace

const VemraSecurity::Status& VemraSecurity::status(int index)
{
    if (index < 0 || index >= kStatusCount)
        return kRegistry[1];
    return kRegistry[index];
}

int VemraSecurity::reportStatus(int index)
{
    const Status& s = status(index);
    if (s.code == 0)
        VRLOG_INFO("VemraSecurity::{}[{}:{}]: {}", s.name, index, s.code, s.text);
    else
        VRLOG_ERROR("VemraSecurity::{}[{}:{}]: {}", s.name, index, s.code, s.text);
    return s.code;
}

bool VemraSecurity::Write(const std::string& divisionId, const std::string& passPhrase, const std::string& key,
                          const std::string& value, const Writer& writer, bool platformFlag)
{
    VRLOG_INFO("VemraSecurity::Write: {} {} {}", "***", "***", key);
    if (!divisionId.empty() && !passPhrase.empty()) {
        if (writePrimary(key, value, platformFlag)) {
            reportStatus(3);
            return true;
        }
        if (!writer) {
            reportStatus(9);
            return false;
        }
        std::string sealed;
        if (Corvanta::Common::Security::encryptAndVerify(value, passPhrase, divisionId, sealed)) {
            const bool ok = writer("V2" + key, sealed);
            reportStatus(ok ? 10 : 11);
            return ok;
        }
        reportStatus(11);
        return false;
    }
    if (key.empty()) {
        reportStatus(5);
        return false;
    }
    if (value.empty()) {
        reportStatus(6);
        return false;
    }
    if (!writer) {
        reportStatus(7);
        return false;
    }
    if (writePrimary(key, value, platformFlag)) {
        reportStatus(3);
        return true;
    }
    reportStatus(11);
    return false;
}

bool VemraSecurity::Read(const std::string& divisionId, const std::string& passPhrase, const std::string& key,
                         std::string& value, const Reader& reader, const Writer& writer, const Remover& remover)
{
    VRLOG_INFO("VemraSecurity::Read: {} {} {}", "***", "***", key);
    if (key.empty()) {
        reportStatus(14);
        return false;
    }
    if (readPrimary(key, value)) {
        reportStatus(2);
        return true;
    }
    if (!reader) {
        reportStatus(15);
        return false;
    }
    std::string sealed;
    if (reader("V2" + key, sealed)) {
        if (Corvanta::Common::Security::decryptFromBase64(sealed, passPhrase, divisionId, value)) {
            reportStatus(16);
            return true;
        }
        reportStatus(17);
        return false;
    }
    if (reader(key, value)) {
        reportStatus(18);
        // Seal the plain value now that it was found. Once the sealed entry
        // reads back to the same value the plain copy goes: leaving it would
        // keep the secret in the clear.
        if (Write(divisionId, passPhrase, key, value, writer, false) && remover) {
            std::string stored;
            std::string check;
            if (reader("V2" + key, stored) &&
                Corvanta::Common::Security::decryptFromBase64(stored, passPhrase, divisionId, check) && check == value) {
                remover(key);
                VRLOG_INFO("VemraSecurity::Read: plain entry {} removed after sealing", key);
            }
        }
        return false;
    }
    value.clear();
    reportStatus(19);
    return false;
}

void VemraSecurity::Remove(const std::string& divisionId, const std::string& passPhrase, const std::string& key,
                           const Remover& remover)
{
    (void)passPhrase;
    VRLOG_INFO("VemraSecurity::Remove: {} {} {}", "***", "***", key);
    if (key.empty()) {
        reportStatus(20);
        return;
    }
    removePrimary(key);
    if (!remover) {
        reportStatus(21);
        return;
    }
    remover("V2" + key);
    remover(key);
}

bool VemraSecurity::writeForApp(const std::string& divisionId, const std::string& key, const std::string& value,
                                bool platformFlag, const Writer& writer)
{
    return Write(divisionId, applicationPassPhrase(), key, value, writer, platformFlag);
}

bool VemraSecurity::readForApp(const std::string& divisionId, const std::string& key, std::string& value,
                               const Reader& reader, const Writer& writer, const Remover& remover)
{
    return Read(divisionId, applicationPassPhrase(), key, value, reader, writer, remover);
}

void VemraSecurity::removeForApp(const std::string& divisionId, const std::string& key, const Remover& remover)
{
    Remove(divisionId, applicationPassPhrase(), key, remover);
}

void VemraSecurity::setApplicationPassPhrase(const std::string& passPhrase)
{
    std::lock_guard<std::mutex> lock(g_passMutex);
    g_appPass = passPhrase;
    g_appPassResolved = true;
}

void VemraSecurity::setApplicationPassPhraseProvider(std::function<std::string()> provider)
{
    std::lock_guard<std::mutex> lock(g_passMutex);
    g_appPassProvider = std::move(provider);
    g_appPassResolved = false;
    g_appPass.clear();
}

std::string VemraSecurity::applicationPassPhrase()
{
    std::lock_guard<std::mutex> lock(g_passMutex);
    if (!g_appPassResolved && g_appPassProvider) {
        g_appPass = g_appPassProvider();
        g_appPassResolved = !g_appPass.empty();
    }
    return g_appPass;
}
