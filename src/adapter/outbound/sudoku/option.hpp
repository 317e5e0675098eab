#pragma once
// The option record of the "sudoku" proxy type: Sudoku.
// Keys without a default are required; nested records are held only when present.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/option.hpp"

namespace korvel::outbound {

// The HTTP disguise settings as one record ("httpmask").
struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;
  static const structure::Fields<SudokuHTTPMaskOptions>& Fields();
};

struct SudokuOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin;
  std::optional<int> PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  static const structure::Fields<SudokuOption>& Fields();
};

}  // namespace korvel::outbound
