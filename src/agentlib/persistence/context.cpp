#include "agentlib/persistence/context.h"

#include "agentlib/persistence/persistent_exception.h"

#include <mutex>
#include <tuple>

namespace Corvanta::AgentLib::Persistence::v1 {

namespace {

using SQLite::Execution;
using SQLite::Storage;
using Types::rowid_t;
using Types::status_t;

constexpr const char* kAuditWho = "CredentialsInterface_v1";

// One write transaction: BEGIN IMMEDIATE on start, ROLLBACK unless committed.
class Transaction {
public:
    Transaction(Storage& storage, Storage::query& begin, Storage::query& commit, Storage::query& rollback)
        : storage_(storage), commit_(commit), rollback_(rollback)
    {
        Execution(storage_, begin, 0).run();
        started_ = true;
    }
    ~Transaction()
    {
        if (!started_)
            return;
        // The failure that got us here is what the caller must see; a rollback
        // that fails too (OR ROLLBACK may already have ended the transaction
        // inside SQLite) is dropped.
        try {
            rollback();
        } catch (...) {
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit()
    {
        VR_PERSIST_EXPECT(started_);
        Execution(storage_, commit_, 0).run();
        started_ = false;
    }
    void rollback()
    {
        VR_PERSIST_EXPECT(started_);
        started_ = false;
        Execution(storage_, rollback_, 0).run();
    }

private:
    Storage& storage_;
    Storage::query& commit_;
    Storage::query& rollback_;
    bool started_ = false;
};

} // namespace

std::shared_ptr<Context> create_context(const SQLite::db_filename_t& name, const PassPhraseProvider& passPhrase,
                                        int busyTimeoutMs)
{
    const std::string phrase = passPhrase ? passPhrase() : std::string();
    VR_PERSIST_EXPECT(!phrase.empty());
    std::shared_ptr<Context> context(new Context(std::make_unique<Crypto::Local::LocalCrypto>(phrase)));
    context->open(name, busyTimeoutMs);
    if (!context->validate_schema()) {
        context->create_schema();
        if (!context->validate_schema())
            VR_PERSIST_FAIL("can't validate schema");
    }
    return context;
}

Context::Context(std::unique_ptr<Crypto::CryptoBase<std::string, Types::blob_t>> scrambler)
    : crypto(std::move(scrambler))
{
}

Context::~Context()
{
    if (storage_.is_opened()) {
        try {
            storage_.close();
        } catch (...) {
        }
    }
    crypto.reset();
}

void Context::open(const SQLite::db_filename_t& name, int busyTimeoutMs)
{
    db_filename_ = name;
    VR_PERSIST_EXPECT(!db_filename_.db_filename_utf8_.empty());
    if (!storage_.open(db_filename_, busyTimeoutMs))
        VR_PERSIST_FAIL(db_filename_.db_filename_utf8_);
}

bool Context::validate_schema()
{
    VR_PERSIST_EXPECT(storage_.is_opened());
    return SQLite::validate_schema(storage_);
}

void Context::create_schema()
{
    VR_PERSIST_EXPECT(storage_.is_opened());
    SQLite::create_schema(storage_);
}

std::int64_t Context::insert_auth(const char* why)
{
    {
        Execution run(storage_, insert_auth_query_, 2);
        run.bind(1, std::string(kAuditWho)).bind(2, std::string(why)).run();
    }
    const rowid_t ret = SQLite::last_insert_rowid(storage_);
    VR_PERSIST_EXPECT(ret.rowid_ != 0);
    return ret.rowid_;
}

std::int64_t Context::set_resource_impl(const std::string& uri, const Types::blob_t& value)
{
    std::lock_guard<std::mutex> lock(storage_.mutex());
    Transaction transaction(storage_, begin_immediate_transaction_query_, commit_transaction_query_,
                            rollback_transaction_query_);
    const rowid_t auth{insert_auth("set_resource_impl")};

    std::tuple<rowid_t, status_t> rid{rowid_t{}, status_t::none};
    {
        Execution run(storage_, get_resource_id_query_, 1);
        run.bind(1, uri);
        while (run.next_row(2)) {
            SQLite::read_column(run.handle(), 0, std::get<0>(rid));
            SQLite::read_column(run.handle(), 1, std::get<1>(rid));
        }
    }
    if (std::get<0>(rid).rowid_ == 0) {
        {
            Execution run(storage_, insert_resource_query_, 3);
            run.bind(1, uri).bind(2, auth).bind(3, status_t::active).run();
        }
        const rowid_t ret = SQLite::last_insert_rowid(storage_);
        VR_PERSIST_EXPECT(ret.rowid_ != 0);
        std::get<0>(rid) = ret;
    }
    VR_PERSIST_EXPECT(std::get<0>(rid).rowid_ > 0);

    rowid_t did;
    {
        Execution run(storage_, data_exists_query_, 1);
        run.bind(1, std::get<0>(rid));
        while (run.next_row(1))
            SQLite::read_column(run.handle(), 0, did);
    }
    if (did.rowid_ != 0) {
        Execution run(storage_, update_data_query_, 4);
        run.bind(1, value).bind(2, auth).bind(3, status_t::active).bind(4, did).run();
    } else {
        {
            Execution run(storage_, insert_data_query_, 4);
            run.bind(1, std::get<0>(rid)).bind(2, value).bind(3, auth).bind(4, status_t::active).run();
        }
        const rowid_t ret = SQLite::last_insert_rowid(storage_);
        VR_PERSIST_EXPECT(ret.rowid_ != 0);
        did = ret;
        VR_PERSIST_EXPECT(did.rowid_ > 0);
    }
    transaction.commit();
    return did.rowid_;
}

void Context::set_resource_status_impl(const std::string& uri, Types::status_t status)
{
    std::lock_guard<std::mutex> lock(storage_.mutex());
    Transaction transaction(storage_, begin_immediate_transaction_query_, commit_transaction_query_,
                            rollback_transaction_query_);
    const rowid_t auth{insert_auth("set_resource_status_impl")};

    rowid_t rid;
    status_t current = status_t::none;
    {
        Execution run(storage_, get_resource_id_query_, 1);
        run.bind(1, uri);
        while (run.next_row(2)) {
            SQLite::read_column(run.handle(), 0, rid);
            SQLite::read_column(run.handle(), 1, current);
        }
    }
    if (rid.rowid_ == 0)
        VR_PERSIST_FAIL("resource not found");
    if (status == status_t::none || status == current)
        VR_PERSIST_FAIL("can't update resource status");
    {
        Execution run(storage_, update_resource_status_query_, 3);
        run.bind(1, status).bind(2, auth).bind(3, rid).run();
    }
    transaction.commit();
}

bool Context::get_resource_impl(const std::string& uri, Types::blob_t& value)
{
    std::lock_guard<std::mutex> lock(storage_.mutex());
    rowid_t rid;
    status_t status = status_t::none;
    {
        Execution run(storage_, get_resource_id_query_, 1);
        run.bind(1, uri);
        while (run.next_row(2)) {
            SQLite::read_column(run.handle(), 0, rid);
            SQLite::read_column(run.handle(), 1, status);
        }
    }
    if (rid.rowid_ == 0 || status != status_t::active)
        return false;

    Types::blob_t data;
    status_t dataStatus = status_t::none;
    bool found = false;
    {
        Execution run(storage_, data_query_, 1);
        run.bind(1, rid);
        while (run.next_row(2)) {
            SQLite::read_column(run.handle(), 0, data);
            SQLite::read_column(run.handle(), 1, dataStatus);
            found = true;
        }
    }
    if (!found || dataStatus != status_t::active)
        return false;
    value = std::move(data);
    return true;
}

} // namespace Corvanta::AgentLib::Persistence::v1
