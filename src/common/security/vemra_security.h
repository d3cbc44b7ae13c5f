#pragma once
// Secret settings kept sealed inside the ordinary settings files. The caller
// owns the storage and hands in callbacks; a value V for key K is stored as
// "V2"+K = Base64(tag || AES-256-GCM(V)), pass phrase = node id (or the
// application pass phrase), salt = division id.

#include <functional>
#include <string>

class VemraSecurity {
public:
    using Writer = std::function<bool(const std::string& key, const std::string& value)>;
    using Reader = std::function<bool(const std::string& key, std::string& value)>;
    using Remover = std::function<void(const std::string& key)>;

    static bool Write(const std::string& divisionId, const std::string& passPhrase, const std::string& key,
                      const std::string& value, const Writer& writer, bool platformFlag);
    // A plain value found under the key itself is handed back (result false)
    // and sealed; with a remover, the plain entry is removed once the sealed
    // one has been read back and verified.
    static bool Read(const std::string& divisionId, const std::string& passPhrase, const std::string& key,
                     std::string& value, const Reader& reader, const Writer& writer,
                     const Remover& remover = nullptr);
    static void Remove(const std::string& divisionId, const std::string& passPhrase, const std::string& key,
                       const Remover& remover);

    static bool writeForApp(const std::string& divisionId, const std::string& key, const std::string& value,
                            bool platformFlag, const Writer& writer);
    static bool readForApp(const std::string& divisionId, const std::string& key, std::string& value,
                           const Reader& reader, const Writer& writer, const Remover& remover = nullptr);
    static void removeForApp(const std::string& divisionId, const std::string& key, const Remover& remover);

    // Logs the registry entry at the index and returns its code.
    static int reportStatus(int index);

    // The application pass phrase is a per-installation setting, identical in
    // all programs on one machine. It is resolved on first use through the
    // provider installed at start-up; a fixed value may be set directly.
    static void setApplicationPassPhrase(const std::string& passPhrase);
    static void setApplicationPassPhraseProvider(std::function<std::string()> provider);
    static std::string applicationPassPhrase();

    struct Status {
        int code;
        const char* name;
        const char* text;
    };
    static const Status& status(int index);
    static constexpr int kStatusCount = 22;
};
