#define PCRE2_CODE_UNIT_WIDTH 8
#include "computer/regex.h"

#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "computer/text.h"

namespace kelo::computer_tasks {

namespace {

// Enough for every pattern here on any real command; a search that needs more is given up.
constexpr std::uint32_t kMatchLimit = 2'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern) : code_(std::make_unique<Code>()) {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (code_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "pattern %.*s does not compile at %zu: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(), static_cast<std::size_t>(offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
  }
  // Machine code where the platform has it; the interpreter (with the same limits) otherwise.
  (void)pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
  code_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(code_->context, kMatchLimit);
  pcre2_set_depth_limit(code_->context, kDepthLimit);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

Regex::Found Regex::find(std::string_view text) const {
  // PCRE2 refuses invalid UTF-8 in UTF mode; texts from the server are valid, anything else is
  // searched as it would be shown.
  const std::string valid = lossy_utf8(text);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), 0,
                       PCRE2_NO_UTF_CHECK, data, code_->context);
  pcre2_match_data_free(data);
  if (rc >= 0) return Found::Yes;
  if (rc == PCRE2_ERROR_NOMATCH) return Found::No;
  return Found::Unknown;
}

}  // namespace kelo::computer_tasks
