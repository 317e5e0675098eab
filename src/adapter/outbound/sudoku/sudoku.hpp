#pragma once
// The "sudoku" adapter (Sudoku). This build has no client for it: the adapter
// is built and listed, and connections through it fail at once (see NewUnsupported).

#include "adapter/outbound/sudoku/option.hpp"
#include "common/error.hpp"
#include "constant/adapter.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewSudoku(const SudokuOption& o);

}  // namespace korvel::outbound
