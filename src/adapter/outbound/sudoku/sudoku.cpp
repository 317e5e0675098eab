/*
 * Turns a SudokuOption into an adapter through NewUnsupported; the key, padding and mask settings
 * are not read on the way.
 */
#include "adapter/outbound/sudoku/sudoku.hpp"

#include "adapter/outbound/protocol.hpp"

namespace korvel::outbound {

Result<constant::ProxyAdapterPtr> NewSudoku(const SudokuOption& o) {
  return NewUnsupported(
      ProtocolBaseOption(o.Basic, o.Name, ServerAddr(o.Server, o.Port), AdapterType::Sudoku, false),
      o.Basic, "sudoku");
}

}  // namespace korvel::outbound
