// JSON from outside: parsing, writing back, masking of documents and of raw text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json_conv.h"
#include "pairing_store.h"
#include "utility/json_util.h"

namespace {

void check_reals(const Json::Value& value) {
  if (value.type() == Json::realValue) {
    const auto back = json::parse(json::to_string(value, false));
    if (!back || back->asDouble() != value.asDouble()) std::abort();
    return;
  }
  if (value.isArray() || value.isObject())
    for (const auto& child : value) check_reals(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fuzz_support::quiet_logging();
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{16}, std::size_t{4096}}) {
    const std::string masked = mask_secrets_in_text(text, limit);
    // The cut may add a short marker, never more than that.
    if (masked.size() > limit + 64) std::abort();
  }
  (void)cut_for_log(text);

  if (auto value = json::parse(text)) {
    const std::string compact = json::to_string(*value, false);
    (void)json::to_string(*value, true);
    (void)to_masked_string(*value, true);
    // What was written reads back.
    if (!json::parse(compact)) std::abort();
    // Every real is written as a text that reads back as the same number.
    check_reals(*value);
    mask_secrets(*value);
  }
  Json::Value quiet;
  (void)parse_json_quietly(text, quiet);
  Json::Value logged;
  (void)string_to_json(text, logged);
  return 0;
}
