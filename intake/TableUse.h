// TableUse: holds an open table for one routine of the handler and closes it on every path out;
// Close() rolls back what was not saved. Reset `table` first to leave a record that joined
// another table's transaction to that transaction.
#pragma once

#include <memory>

#include "storage/CVTable.h"

struct TableUse {
    std::unique_ptr<CVTable> table;
    ~TableUse() {
        if (table) table->Close();
    }
    CVTable* operator->() const { return table.get(); }
};
