#pragma once

// Members of one settings-list entry (the lists shown to the user for pairing and connection).
#include <string>

namespace settings_schema_keys {

inline const std::string name = "name";
inline const std::string description = "description";
inline const std::string advanced = "advanced";
inline const std::string local = "local";
inline const std::string value = "value";
inline const std::string validator = "validator";
inline const std::string hidden = "hidden";
inline const std::string index = "index";
inline const std::string values = "values";
inline const std::string labels = "labels";

}  // namespace settings_schema_keys
