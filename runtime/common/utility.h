// Small helpers that fit nowhere else.
#pragma once

#include <string_view>

namespace corvel {

// Compares the running kernel's release (uname(), up to the first "-") with
// `version`, component by component ("5.10.0" against "4.15"). Sets `result`
// negative when the kernel is older, 0 when equal, positive when newer; when
// one side has components left after the common ones matched, the longer one
// is newer (4.15.0 is newer than 4.15). Returns 0, or -1 with errno (EINVAL
// for a component that is not a decimal number).
int kernel_version_compare(std::string_view version, int& result);

// The same against a given release text, so callers and tests need not depend
// on the machine they run on.
int kernel_version_compare(std::string_view release, std::string_view version, int& result);

}  // namespace corvel
