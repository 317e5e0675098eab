/*
 * Describes the two Sudoku records to the structure code: the main option record and the HTTP mask
 * record nested in it. Each Fields() builds its table once and returns a reference to that single
 * copy. The mask settings can be reached in two ways, through flat keys of the main record or
 * through the nested one, and the tables store both without merging them.
 */
#include "adapter/outbound/sudoku/option.hpp"

#include "common/structure/structure.hpp"

namespace korvel::outbound {

// Every key here carries omitempty, so an httpmask record with a single key, say mode, fits the
// table; the other members then stay at their defaults, such as false for Disable.
const structure::Fields<SudokuHTTPMaskOptions>& SudokuHTTPMaskOptions::Fields() {
  using T = SudokuHTTPMaskOptions;
  static const structure::Fields<T> f{
      structure::Field("Disable", &T::Disable, R"(proxy:"disable,omitempty")"),
      structure::Field("Mode", &T::Mode, R"(proxy:"mode,omitempty")"),
      structure::Field("TLS", &T::TLS, R"(proxy:"tls,omitempty")"),
      structure::Field("Host", &T::Host, R"(proxy:"host,omitempty")"),
      structure::Field("PathRoot", &T::PathRoot, R"(proxy:"path-root,omitempty")"),
      structure::Field("Multiplex", &T::Multiplex, R"(proxy:"multiplex,omitempty")"),
  };
  return f;
}

// Two keys differ only by a hyphen: http-mask is the optional bool HTTPMask, while httpmask is the
// nested record HTTPMaskOptions. Swapping them would bind a bool to a record. The padding limits
// are optional ints, so a written 0 can be told from a key left out.
const structure::Fields<SudokuOption>& SudokuOption::Fields() {
  using T = SudokuOption;
  static const structure::Fields<T> f{
      structure::Embed(&T::Basic),
      structure::Field("Name", &T::Name, R"(proxy:"name")"),
      structure::Field("Server", &T::Server, R"(proxy:"server")"),
      structure::Field("Port", &T::Port, R"(proxy:"port")"),
      structure::Field("Key", &T::Key, R"(proxy:"key")"),
      structure::Field("AEADMethod", &T::AEADMethod, R"(proxy:"aead-method,omitempty")"),
      structure::Field("PaddingMin", &T::PaddingMin, R"(proxy:"padding-min,omitempty")"),
      structure::Field("PaddingMax", &T::PaddingMax, R"(proxy:"padding-max,omitempty")"),
      structure::Field("TableType", &T::TableType, R"(proxy:"table-type,omitempty")"),
      structure::Field("EnablePureDownlink", &T::EnablePureDownlink,
                       R"(proxy:"enable-pure-downlink,omitempty")"),
      structure::Field("HTTPMask", &T::HTTPMask, R"(proxy:"http-mask,omitempty")"),
      structure::Field("HTTPMaskMode", &T::HTTPMaskMode, R"(proxy:"http-mask-mode,omitempty")"),
      structure::Field("HTTPMaskTLS", &T::HTTPMaskTLS, R"(proxy:"http-mask-tls,omitempty")"),
      structure::Field("HTTPMaskHost", &T::HTTPMaskHost, R"(proxy:"http-mask-host,omitempty")"),
      structure::Field("PathRoot", &T::PathRoot, R"(proxy:"path-root,omitempty")"),
      structure::Field("HTTPMaskMultiplex", &T::HTTPMaskMultiplex,
                       R"(proxy:"http-mask-multiplex,omitempty")"),
      structure::Field("HTTPMaskOptions", &T::HTTPMaskOptions, R"(proxy:"httpmask,omitempty")"),
      structure::Field("CustomTable", &T::CustomTable, R"(proxy:"custom-table,omitempty")"),
      structure::Field("CustomTables", &T::CustomTables, R"(proxy:"custom-tables,omitempty")"),
  };
  return f;
}

}  // namespace korvel::outbound
