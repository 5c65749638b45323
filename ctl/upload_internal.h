// Helpers shared by the pieces of the uploads (reading the logger's files,
// the services' texts, sending); not for use outside them.
#pragma once

#include <cmath>
#include <cstring>
#include <string>

#include "ctl/upload.h"

namespace ctl::upload_detail {

// What stands in printed texts for a secret.
inline constexpr const char *MASK = "****";

// A finite value, or missing.
inline maybe finite(double v) { return std::isfinite(v) ? maybe(v) : std::nullopt; }

// A NUL-terminated field of the record, never read past its end.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace ctl::upload_detail
