#pragma once
// A distress signal: a coded problem report written at once as a JSON file
// into the agent's output directory and then handed to the notifier, which
// the service core installs to post the file to the server.
//
// The process-wide prototype (commonFields) holds the members every signal
// carries (versions, identity, organisation), the output directory and the
// notifier. Every signal copies it when it is built.
//
// Rate limit: a minimum interval per code between two sent signals, with the
// number of captures held back in between; both are kept in the distress
// signal store (an IAgentSetting) as decimal texts under the code and under
// the code followed by "_count".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace Corvanta::Common {

class IAgentSetting;

// A set of bit flags of an enumeration.
template <typename E>
class OPTIONS {
public:
    constexpr OPTIONS() = default;
    constexpr OPTIONS(E flag) : bits_(static_cast<unsigned>(flag)) {}
    constexpr bool has(E flag) const { return (bits_ & static_cast<unsigned>(flag)) != 0; }
    constexpr OPTIONS operator|(E flag) const { return OPTIONS(bits_ | static_cast<unsigned>(flag)); }
    constexpr unsigned bits() const { return bits_; }

private:
    constexpr explicit OPTIONS(unsigned bits) : bits_(bits) {}
    unsigned bits_ = 0;
};

// Describes one file name found in a directory of signal files.
struct SignalFileName {
    explicit SignalFileName(std::string name);
    std::string filename_;
    bool isSignal_ = false; // ends with ".json" and contains "_ws_agent_signal"
    bool isBrief_ = false;  // ends with ".brief.json"
};

class DistressSignal {
public:
    enum OPTION : unsigned { BRIEF = 1, SAVE_ONLY = 2 };
    using Options = OPTIONS<OPTION>;
    using Done = std::function<void()>;
    // Called after the signal's file is complete; true when it took the signal
    // on (handed it to the HTTP layer). A notifier that answers false must not
    // call the done callback.
    using Notifier = std::function<bool(const std::string& code, const DistressSignal& signal, unsigned long count, Done done)>;

    // The JSON object of a signal: text members in the order they were first
    // set; setting a member again replaces its value in place.
    class Tree {
    public:
        Tree& put(const std::string& key, const std::string& value);
        const std::string* find(const std::string& key) const;
        const std::vector<std::pair<std::string, std::string>>& members() const { return members_; }
        bool empty() const { return members_.empty(); }
        // Pretty-printed JSON object, one member per line; every value a string.
        std::string toJson() const;

    private:
        std::vector<std::pair<std::string, std::string>> members_;
    };

    // Builds the signal from the prototype and writes its file at once; does
    // not call the notifier. saved() tells whether the file was written.
    DistressSignal(const DistressSignal& prototype, long long time, const std::string& code, const std::string& dataKey,
                   const std::string& dataValue, unsigned long count, Options options = {});
    DistressSignal(const DistressSignal&) = default;
    DistressSignal& operator=(const DistressSignal&) = default;

    // The process-wide record of common fields (created on first call).
    static DistressSignal& commonFields();
    // Changes the prototype under the lock that building a signal takes, so a
    // refresh never overlaps a copy. Use it for every change of the prototype.
    static void updateCommonFields(const std::function<void(DistressSignal&)>& edit);
    // Sets the output directory (a trailing "/" is added) and the notifier.
    static void setDirectory(const std::string& directory);
    static void setNotifier(Notifier notifier);

    static Tree& setVersions(Tree& tree, const std::string& agentVersion, const std::string& patcherVersion,
                             const std::string& machineId, const std::string& nodeId);
    static Tree& setOrganization(Tree& tree, const std::string& divisionUid, const std::string& clientUid,
                                 const std::string& locationId);

    // Hands the signal to the notifier; false (notifier not called) when the
    // file was not written. A signal the notifier does not take stays marked
    // as pending on disk and is offered again by sendPending.
    bool SaveAndNotify(const std::string& code, unsigned long count, Done done);

    // A plain signal (data key "message") at the current signal time; no rate limit.
    static bool send(const std::string& code, const std::string& message, unsigned long count, Done done);

    // A signal that carries the content of a file as Base64 (member "data"),
    // streamed so that the file is never held in memory. False, and no signal
    // file left behind, when the file cannot be read or the signal cannot be
    // written.
    static bool CreateFromFile(long long time, const std::string& code, const std::string& file, Options options = {});
    static bool CreateFromFile(const std::string& code, const std::string& file, Options options = {});
    // Replaces the first occurrence of the placeholder in this signal's file by
    // the Base64 text of the file's content; false when the placeholder is
    // missing or either file cannot be read or written (this signal's file is
    // then unchanged).
    bool ExpandPlaceholder(const std::string& placeholder, const std::string& file);

    // Rate limit: (send, count). Reads and updates the store as one step
    // under a lock. A stored time that is not a number counts as never sent
    // (and is overwritten); a clock set back before the stored time counts as
    // expired.
    static std::pair<bool, unsigned long> shouldSend(IAgentSetting* store, const std::string& code);
    // A code's stamp is never removed: a signal that the notifier did not
    // take stays pending and still counts as sent.
    struct RateDecision {
        bool send = true;
        unsigned long count = 1;
    };
    static RateDecision decideSend(IAgentSetting* store, const std::string& code);
    static unsigned distressSignalInterval(const std::string& code);
    // The stored time of the key; 0 when the store is null, the key is missing
    // or its value is not a decimal number.
    static long long lastSentTime(IAgentSetting* store, const std::string& key);

    // Offers every signal file that was written but never taken by the
    // notifier (a previous run without a server link) to the notifier again,
    // oldest first; stops at the first one it refuses. Returns how many were taken.
    static int sendPending();

    // Helpers for a caller that walks a directory of signal files.
    static bool signalFileLess(const std::string& a, const std::string& b);
    static bool isBriefPartnerOf(const std::string& brief, const std::string& full);
    static std::vector<std::string> pairSignalFiles(std::vector<std::string> names,
                                                    const std::function<bool(const std::string& full, const std::string& brief)>& handler);

    // Name of the file of a signal: "_ws_agent_signal" + time + "-" + code with
    // * / : < > ? \ | replaced by "_", then ".json" or ".brief.json". A code
    // longer than kMaxCodeInFileName bytes is cut and hashed there
    // (boundedNamePart).
    static constexpr std::size_t kMaxCodeInFileName = 160;
    static std::string signalFileName(long long time, const std::string& code, bool brief);
    // Local wall-clock time in milliseconds counted as if it were UTC.
    static long long currentSignalTime();

    bool saved() const { return saved_; }

    Tree tree_;
    Notifier at_save_;
    std::string path_;
    long long time_ = 0;
    std::string code_;

private:
    DistressSignal();
    bool writeFile(const std::string& directory, bool brief);

    bool saved_ = false;
};

// The placeholder that stands in "data" until the file's content replaces it.
extern const char* const kDistressPlaceholder;

} // namespace Corvanta::Common
