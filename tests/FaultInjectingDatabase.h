// FaultInjectingDatabase: a CVDatabase that forwards to a real one and throws a chosen Failure
// at a chosen table operation, so tests of the layers above can make any database step fail.
//
//   auto& faults = FaultInjectingDatabase::Install(connection);   // after Connect()
//   faults.Fail(kSubmissionTable, FaultInjectingDatabase::Op::Save);
//
// A fault fires before the real call (so the failed step does nothing), once by default or on
// every call until Clear(). Every call is also written to a log (Calls()), one line each, such as
// "BuildControl_SAPCounter SetField 1 0", so a test can check the order in which the layer above
// makes its calls. Tables opened from it share its fault list and log, also after the database
// is gone. Test-only; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Failure.h"
#include "storage/CVConnection.h"

class FaultInjectingDatabase : public CVDatabase {
public:
    enum class Op { OpenTable, OpenRecord, GetField, SetField, SetFieldByName, Save, Flush };

    struct Fault {
        std::string table;  // empty: any table
        Op op;
        bool once;
        int32_t number;
        std::string description;
    };

    explicit FaultInjectingDatabase(std::unique_ptr<CVDatabase> real)
        : m_real(std::move(real)), m_state(std::make_shared<State>()) {}

    // Wraps the connected engine of `connection` and puts the wrapper in its place.
    static FaultInjectingDatabase& Install(CVConnection& connection) {
        auto installed = std::make_shared<FaultInjectingDatabase*>(nullptr);
        connection.Interpose([installed](std::unique_ptr<CVDatabase> real) {
            auto wrapper = std::make_unique<FaultInjectingDatabase>(std::move(real));
            *installed = wrapper.get();
            return std::unique_ptr<CVDatabase>(std::move(wrapper));
        });
        return **installed;
    }

    // `op` on `table` (empty: on any table) throws Failure(number, "CVTable", description).
    void Fail(const std::string& table, Op op, bool once = true,
              std::string description = "injected failure", int32_t number = 3146) {
        m_state->faults.push_back({table, op, once, number, std::move(description)});
    }
    void Clear() { m_state->faults.clear(); }
    // How many faults have fired so far.
    int Fired() const { return m_state->fired; }
    // The calls made so far ("TABLE CALL ARGUMENTS"), and forgetting them.
    const std::vector<std::string>& Calls() const { return m_state->calls; }
    void ClearCalls() { m_state->calls.clear(); }

    std::unique_ptr<CVTable> OpenTable(const std::string& name,
                                       CommitDurability durability) override {
        m_state->Log(name, "OpenTable");
        m_state->durabilities.push_back(
            name + (durability == CommitDurability::Flush ? " flush" : " covered"));
        m_state->Check(name, Op::OpenTable);
        return std::make_unique<Table>(m_real->OpenTable(name, durability), name, m_state);
    }
    std::string Describe() const override { return m_real->Describe(); }
    // Logged as "* Flush"; a fault for it is set with an empty table name.
    void Flush() override {
        m_state->Log("*", "Flush");
        m_state->Check("", Op::Flush);
        m_real->Flush();
    }
    void EndJoin() override { m_real->EndJoin(); }
    bool DurableCommitCoveredAll() const override { return m_real->DurableCommitCoveredAll(); }
    void NextDeliveryReady(bool ready) override { m_real->NextDeliveryReady(ready); }
    int64_t DeleteBelow(const std::string& table, const std::string& column, int64_t below,
                        int64_t limit) override {
        m_state->Log(table, "DeleteBelow");
        return m_real->DeleteBelow(table, column, below, limit);
    }
    // The durability of each table opened, in order ("NAME flush" or "NAME covered").
    const std::vector<std::string>& Durabilities() const { return m_state->durabilities; }

private:
    struct State {
        std::vector<Fault> faults;
        int fired = 0;
        std::vector<std::string> calls;
        std::vector<std::string> durabilities;

        void Log(const std::string& table, const std::string& call) {
            calls.push_back(table + " " + call);
        }

        void Check(const std::string& table, Op op) {
            for (auto it = faults.begin(); it != faults.end(); ++it) {
                if (it->op != op || (!it->table.empty() && it->table != table)) continue;
                Failure failure(it->number, "CVTable", it->description);
                if (it->once) faults.erase(it);
                ++fired;
                throw failure;
            }
        }
    };

    class Table : public CVTable {
    public:
        Table(std::unique_ptr<CVTable> real, std::string name, std::shared_ptr<State> state)
            : m_real(std::move(real)), m_name(std::move(name)), m_state(std::move(state)) {}

        int32_t OpenRecord(const std::string& key, int32_t flags,
                           const std::string& options) override {
            m_state->Log(m_name, "OpenRecord " + key);
            m_state->Check(m_name, Op::OpenRecord);
            return m_real->OpenRecord(key, flags, options);
        }
        std::string GetField(int32_t position) override {
            m_state->Log(m_name, "GetField " + std::to_string(position));
            m_state->Check(m_name, Op::GetField);
            return m_real->GetField(position);
        }
        void SetField(int32_t position, std::string text) override {
            m_state->Log(m_name, "SetField " + std::to_string(position) + " " + text);
            m_state->Check(m_name, Op::SetField);
            m_real->SetField(position, std::move(text));
        }
        void SetFieldByName(const std::string& name, std::string text) override {
            m_state->Log(m_name, "SetFieldByName " + name + " " + text);
            m_state->Check(m_name, Op::SetFieldByName);
            m_real->SetFieldByName(name, std::move(text));
        }
        bool RecordExists() const override {
            m_state->Log(m_name, "RecordExists");
            return m_real->RecordExists();
        }
        int32_t Save(const std::string& options) override {
            m_state->Log(m_name, "Save");
            m_state->Check(m_name, Op::Save);
            return m_real->Save(options);
        }
        void Close() override {
            m_state->Log(m_name, "Close");
            m_real->Close();
        }

    private:
        std::unique_ptr<CVTable> m_real;
        std::string m_name;
        std::shared_ptr<State> m_state;
    };

    std::unique_ptr<CVDatabase> m_real;
    std::shared_ptr<State> m_state;
};
