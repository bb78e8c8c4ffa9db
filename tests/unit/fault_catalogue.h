// The fault catalogue: every fault of zel_faulty with what the tool does under it, the case and
// check that catch it and the failure text. fault_detection_test runs its rows against the suites
// bound to zel_faulty, and docs/faults.md shows them, rendered by `catalogue_table` and checked
// against it. A row is one entry of `fault_catalogue()`.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace fault_catalogue {

// What proves a row: a case of one of the suites bound to zel_faulty, or a test of the tool's own.
enum class Proof { hook_chain, host_contract, real_host, tool_test };

struct Entry {
  std::string fault;  // the value of ZEL_FAULT
  Proof proof;
  std::string case_name;    // the suite's case, or (tool_test) the test that proves the fault
  std::string check;        // hook_chain: the stable name of the check that fails; "" when the case passes
  int status;               // hook_chain: 101 when the case fails, 0 when it must let the fault pass
  std::string failure;      // hook_chain: the exact failure text; host_contract: how it begins;
                            // tool_test: the outcome in words
  std::string does;         // what the tool does under the fault; "" on a later row of the same fault
  bool posix_only = false;  // the fault needs a POSIX signal
  std::string note = "";    // what the document adds to the failure text
};

// How GoogleTest names a row in its messages.
void PrintTo(const Entry& row, std::ostream* out);

const std::vector<Entry>& fault_catalogue();

// A proof by the name the document's tables give it ("hook_chain", "host_contract", "real_host", "tool_test").
std::optional<Proof> proof_named(std::string_view name);

// The rows proven by `proof`, in the catalogue's order.
std::vector<Entry> rows_of(Proof proof);

// What a row's tool does, taken from the first row of its fault when its own is empty.
std::string does_of(const Entry& entry);

// The Markdown table docs/faults.md shows for the rows of `proofs`, one line each.
std::string catalogue_table(const std::vector<Proof>& proofs);

}  // namespace fault_catalogue
