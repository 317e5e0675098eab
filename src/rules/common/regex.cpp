/*
 * Wraps PCRE2 for the rules: a pattern is compiled once into a shared, read-only block and then
 * used for searching or replacing. The compiled code and its match limit live in that block, which
 * copies of a Regex share. Searches take their scratch memory from the calling thread, so one
 * expression can serve several threads at once. An object without a compiled block matches nothing
 * and replaces nothing.
 */
#include "rules/common/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/format.hpp"

namespace korvel::rules {

// Owns both PCRE2 objects and frees them with the last Regex that shares them. Either pointer may
// still be null if Compile stopped halfway.
struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

namespace {

// One match-data block per thread, sized for the whole-match pair only: rules never read
// capture groups, and a one-pair block serves every pattern.
pcre2_match_data* threadMatchData() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  // Created at a thread's first match and freed when that thread ends. The next match on the
  // thread overwrites it, so nothing may keep a pointer to its contents.
  thread_local Holder holder;
  return holder.data;
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view pattern, bool caseless) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   (caseless ? PCRE2_CASELESS : 0) | PCRE2_UTF, &errorCode, &errorOffset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(errorCode, message, sizeof(message));
    return Fail(Errorf("invalid regular expression %q: %s at offset %d", pattern,
                       reinterpret_cast<const char*>(message), static_cast<int>(errorOffset)));
  }
  auto holder = std::make_shared<Code>();
  // Ownership is handed over at once, so the early return below also frees the compiled code.
  holder->code = code;
  // JIT is an optimisation only: without it (or on failure) the interpreter runs.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  holder->context = pcre2_match_context_create(nullptr);
  if (!holder->context) return Fail("regular expression: out of memory");
  // The limit is part of the context, so it binds only calls that are given this context, as both
  // matching and replacing do.
  pcre2_set_match_limit(holder->context, kMatchLimit);
  Regex re;
  re.pattern_ = std::string(pattern);
  re.code_ = std::move(holder);
  return re;
}

bool Regex::Match(std::string_view text) const {
  if (!code_) return false;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                       threadMatchData(), code_->context);
  // Zero is also a match: PCRE2 returns it when the pattern has more groups than the single pair
  // can hold. No match, bad UTF-8 and an exceeded limit are negative.
  return rc >= 0;
}

Result<std::string> Regex::ReplaceAll(std::string_view text, std::string_view replacement) const {
  if (!code_) return std::string(text);
  // A first guess at the size, enough for many short replacements. If it is too small, the second
  // round uses the exact length.
  std::string out(text.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(
        code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
        nullptr, code_->context, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
        replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    // With the overflow-length option PCRE2 goes on counting and puts the required size, including
    // the closing zero, in len. The retry is allowed once only.
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.resize(len);  // the length it needs
      continue;
    }
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof(message));
      return Fail(Error(reinterpret_cast<const char*>(message)));
    }
    // On success len excludes the closing zero, so the string is cut to the text alone.
    out.resize(len);
    return out;
  }
  return Fail("replacement too long");
}

}  // namespace korvel::rules
